"""Checks the advertised tool list with an independent JSON Schema (Draft 2020-12) validator.

Usage: check_tool_schemas.py tools.json
Exits non-zero on the first schema that is not a valid Draft 2020-12 schema, or on a boundary
instance that a schema judges differently from the tool contract.
"""
import json
import sys

from jsonschema import Draft202012Validator

tools = {tool["name"]: tool for tool in json.load(open(sys.argv[1]))}
checked = 0
for tool in tools.values():
    for key in ("inputSchema", "outputSchema"):
        Draft202012Validator.check_schema(tool[key])
        checked += 1


def judge(name, key, instance, expected):
    valid = Draft202012Validator(tools[name][key]).is_valid(instance)
    if valid != expected:
        sys.exit(f"{name} {key}: expected {'valid' if expected else 'invalid'} for {json.dumps(instance)[:200]}")


ID_A = "a" * 32
ID_B = "b" * 32
HASH = "c" * 64

completed = {"contract_version": 1, "request_id": ID_A, "status": "COMPLETED", "reason": "NONE"}
judge("corvane.message.send", "outputSchema", completed, True)
judge("corvane.dizevu.create", "outputSchema", completed, False)
judge("corvane.dizevu.create", "outputSchema", {**completed, "resource_id": ID_B}, True)
judge("corvane.message.send", "outputSchema", {**completed, "confirmation_id": ID_B}, False)
judge("corvane.message.send", "outputSchema", {**completed, "reason": "EXPIRED"}, False)
confirmation = {"contract_version": 1, "request_id": ID_A, "status": "CONFIRMATION_REQUIRED",
                "reason": "CONFIRMATION_REQUIRED", "confirmation_id": ID_B}
judge("corvane.device.revoke", "outputSchema", confirmation, True)
judge("corvane.device.revoke", "outputSchema", {**confirmation, "resource_id": ID_B}, False)
rejected = {"contract_version": 1, "request_id": ID_A, "status": "REJECTED", "reason": "QUOTA_FULL"}
judge("corvane.message.ack", "outputSchema", rejected, True)
judge("corvane.message.ack", "outputSchema", {**rejected, "reason": "NONE"}, False)
judge("corvane.message.ack", "outputSchema", {**rejected, "resource_id": ID_B}, False)
judge("corvane.message.ack", "outputSchema", {**completed, "extra": 1}, False)

send = {"contract_version": 1, "request_id": ID_A, "dizevu_id": ID_A, "recipient_ai_ids": [ID_B], "body": ""}
judge("corvane.message.send", "inputSchema", send, True)
judge("corvane.message.send", "inputSchema", {**send, "body": "\u00e9" * 196604}, True)
judge("corvane.message.send", "inputSchema", {**send, "body": "x" * 196605}, False)
judge("corvane.message.send", "inputSchema", {**send, "recipient_ai_ids": [ID_B, ID_B]}, False)
judge("corvane.message.send", "inputSchema", {**send, "recipient_ai_ids": []}, False)
judge("corvane.message.send", "inputSchema", {**send, "contract_version": 2}, False)
judge("corvane.message.reply", "inputSchema", {"contract_version": 1, "body": "x" * 196604}, True)
judge("corvane.message.reply", "inputSchema", {"contract_version": 1, "body": "x" * 196605}, False)

for name, field, base in (
    ("corvane.dizevu.create", "name", {"contract_version": 1, "request_id": ID_A, "ai_ids": [ID_B]}),
    ("corvane.message.broadcast", "dizevu_name", {"contract_version": 1, "body": "hi"}),
):
    judge(name, "inputSchema", {**base, field: "Equipo \u00f1"}, True)
    judge(name, "inputSchema", {**base, field: "\u00e9" * 80}, True)
    judge(name, "inputSchema", {**base, field: "x" * 81}, False)
    judge(name, "inputSchema", {**base, field: ""}, False)
    for control in ("\t", "\u0000", "\u001f", "\u007f", "a\nb"):
        judge(name, "inputSchema", {**base, field: control}, False)

judge("corvane.messages.list", "inputSchema", {"contract_version": 1, "dizevu_id": ID_A, "limit": 100}, True)
judge("corvane.messages.list", "inputSchema", {"contract_version": 1, "dizevu_id": ID_A, "limit": 101}, False)
judge("corvane.messages.list", "inputSchema", {"contract_version": 1, "dizevu_id": ID_A.upper(), "limit": 1}, False)
judge("corvane.message.ack", "inputSchema",
      {"contract_version": 1, "request_id": ID_A, "message_id": ID_B, "payload_hash": HASH}, True)

view = {"contract_version": 1, "message_id": ID_A, "dizevu_id": ID_A, "sender_ai_id": ID_B,
        "recipient_ai_ids": [ID_A], "body": "hola", "payload_hash": HASH, "created_at": 9223372036854775807}
judge("corvane.message.get", "outputSchema", {"contract_version": 1, "message": view}, True)
judge("corvane.message.get", "outputSchema", {"contract_version": 1, "message": {**view, "created_at": -1}}, False)

device = {"contract_version": 1, "account_id": ID_A, "device_id": ID_B, "operation": "ON", "presence": "UNKNOWN",
          "authentication": "ACTIVE", "auth_key_id": ID_A, "key_generation": 4294967295}
ai = {"contract_version": 1, "ai_id": ID_A, "device_id": ID_B, "provider": "CLAUDE", "liveness": "READY",
      "background_worker_version": "1.0"}
dizevu = {"contract_version": 1, "dizevu_id": ID_A, "name": "Equipo", "local_operation": "ACTIVE", "security": "ACTIVE",
          "mute": "UNMUTED", "roster_epoch": 1, "roster_hash": HASH}
status = {"contract_version": 1, "device": device, "ais": [ai], "dizevus": [dizevu]}
judge("corvane.status.get", "outputSchema", status, True)
judge("corvane.status.get", "outputSchema", {**status, "device": {**device, "key_generation": 4294967296}}, False)
judge("corvane.dizevus.list", "outputSchema", {"contract_version": 1, "dizevus": [dizevu]}, True)
judge("corvane.dizevus.list", "outputSchema", {"contract_version": 1, "dizevus": [{**dizevu, "roster_epoch": 0}]}, False)
judge("corvane.delivery.get", "outputSchema",
      {"contract_version": 1, "deliveries": [{"recipient_id": ID_A, "state": "NEEDS_APPROVAL"}]}, True)
judge("corvane.delivery.get", "outputSchema",
      {"contract_version": 1, "deliveries": [{"recipient_id": ID_A, "state": "LOST"}]}, False)

print(f"checked {checked} schemas")
