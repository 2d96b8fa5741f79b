# Independent reference: one package from fixed inputs, written with Python's cryptography package.
import hashlib, struct
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes, serialization

def head(major, n):
    if n < 24: return bytes([major << 5 | n])
    if n < 256: return bytes([major << 5 | 24, n])
    if n < 65536: return bytes([major << 5 | 25]) + struct.pack('>H', n)
    if n < 2**32: return bytes([major << 5 | 26]) + struct.pack('>I', n)
    return bytes([major << 5 | 27]) + struct.pack('>Q', n)
def enc(v):
    if isinstance(v, int): return head(0, v)
    if isinstance(v, bytes): return head(2, len(v)) + v
    if isinstance(v, dict):
        return head(5, len(v)) + b''.join(enc(k) + enc(v[k]) for k in sorted(v))
def raw(k): return k.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
L = lambda t: t.encode() + b'\0'
def keyid(alg, pub): return hashlib.sha256(L('CORVANE-KEY-ID-V1') + bytes([alg]) + pub).digest()[:16]

dizevu, event, sender = b'\x01'*16, b'\x02'*16, b'\x03'*16
epoch, rhash, nb, na = 7, b'\x04'*32, 1700000000, 1700259200
bnonce, cek = b'\x05'*12, b'\x06'*32
eph = X25519PrivateKey.from_private_bytes(b'\x07'*32)
rcp = X25519PrivateKey.from_private_bytes(b'\x08'*32)
rdev, deliv, wnonce = b'\x09'*16, b'\x0a'*16, b'\x0b'*12
signer = Ed25519PrivateKey.from_private_bytes(b'\x0c'*32)
json = b'{"hello":"world"}'

padded = struct.pack('>I', len(json)) + json
fill = 1024 - len(padded)
padded += bytes(((i * 167 + 13) & 0xff) for i in range(fill))
hdr = {0: 1, 1: 1, 2: dizevu, 3: event, 4: sender, 5: keyid(2, raw(signer.public_key())), 6: epoch,
       7: rhash, 8: nb, 9: na, 11: raw(eph.public_key()), 12: bnonce}
H = enc(hdr)
body = ChaCha20Poly1305(cek).encrypt(bnonce, padded, L('CORVANE-BODY-V1') + H)
bh = hashlib.sha256(body).digest()
rkid = keyid(1, raw(rcp.public_key()))
shared = eph.exchange(rcp.public_key())
salt = hashlib.sha256(L('CORVANE-KDF-SALT-V1') + H + bh).digest()
info = L('CORVANE-KEK-V1') + dizevu + event + rdev + rkid
kek = HKDF(hashes.SHA256(), 32, salt, info).derive(shared)
sealed = ChaCha20Poly1305(kek).encrypt(wnonce, cek, L('CORVANE-WRAP-V1') + H + bh + deliv + rdev + rkid)
m = dict(hdr); m.update({13: body, 14: deliv, 15: rdev, 16: rkid, 17: wnonce, 18: sealed})
unsigned = enc(m)
m[19] = signer.sign(L('CORVANE-SIGNATURE-V1') + unsigned)
pkg = enc(m)
open("sealed-package-vector.hex", "w").write(pkg.hex() + '\n')
print(len(pkg), hashlib.sha256(pkg).hexdigest())
