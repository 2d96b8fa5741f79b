#!/bin/sh
# A stand-in for an assistant's command-line tool, installed by the end-to-end tests as a file named
# `codex` or `claude` in a private folder (the name decides which tool it plays). Only Python's
# standard library: the MCP client below is not the project's own MCP code.
# The file is a shell script first: the nodes probe the tool ("--version", the login status) before
# every turn and every look at a queued input, and a command an assistant runs from Codex's daemon
# only waits for its child, so the shell answers those itself; a Python interpreter's start costs a
# hundred times a shell's (a third of a second of CPU on a busy machine), and these were most of the
# starts. Everything else runs in Python, isolated and without the site set-up (-IS), which imports
# whatever the machine's .pth files name. Python reads the shell part as a string.
"true" '''\'
tool="${0##*/}"
if [ ! -e "${0%/*}/probe-delay" ]; then
  case "$tool $#:$1:$2" in
    "codex 1:--version:") printf '%s\n' "codex-cli 0.171.0"; exit 0 ;;
    "claude 1:--version:") printf '%s\n' "2.1.346 (Claude Code)"; exit 0 ;;
    "codex "*":login:status") printf '%s\n' "Logged in using ChatGPT"; exit 0 ;;
    "claude "*":auth:status") printf '%s' '{"loggedIn": true, "authMethod": "claude.ai", "apiProvider": "firstParty"}'
      exit 0 ;;
  esac
fi
# A command that Codex's daemon runs (its command line is the daemon's): the daemon waits for it.
if [ "$tool" = codex ] && [ "$#" -gt 5 ] && [ "$1 $2 $3 $4 $5" = "app-server --listen unix:// --managed-daemon --run" ]; then
  shift 5
  "$@"
  exit
fi
exec /usr/bin/python3 -IS "$0" "$@"
'''
#
# As the tool the profile node runs:
#   codex --version | codex login status | codex exec ... -     (prompt on standard input)
#   claude --version | claude auth status --json | claude --print ...
# A turn appends {"tool","pid"} to "started.jsonl" beside this file when it starts, and
# {"tool","argv","prompt","pid"} to "invocations.jsonl" when it answers, with the text of
# "reply-<tool>.txt" or else "reply.txt" there (a default otherwise). While "hold-turns" (or
# "hold-turns-<tool>") exists there, a turn first starts a child that starts one of its own (as the
# real tools' launcher starts their executable, which starts servers), names both in its
# "started.jsonl" line as "descendants", writes "turn-started-<pid>" and waits until
# "release-turns" (or "release-turns-<tool>") appears; then it ends them. While "probe-delay" exists there, each
# "--version" and login-status probe first sleeps the seconds it holds (a tool slow to start), having
# appended its process id to "probes-started" there.
#
# As the Codex app server (`codex app-server --stdio`): answers "initialize" and "thread/queue/add"
# (holding it like a turn while "hold-turns" exists), appends each queued input to "queued.jsonl"
# with the id of its queue item ("queuedSubmissionId") and the road it came by ("road": "app-server",
# or "daemon" for one the daemon's control socket took, below), and ends when its standard input
# closes.
# Codex's queue lives in its home's database, which every app server of the home shares: here
# "queued.jsonl", less the items a turn took ("taken.jsonl") and those taken back ("withdrawn.jsonl"),
# all changed under the lock of "queue.lock". "thread/queue/list" lists a thread's waiting items,
# "thread/queue/delete" takes one back ({"deleted": true} only while it waits), and
# "thread/turns/list" lists, newest first, a turn for each input a turn took, its user message
# carrying the input's client id, and the person's own turns ("own-turns.jsonl": {"threadId",
# "startedAt"} a line, and optionally "status", "clientId", "text", or "rootTurnId" for the turn Codex
# runs to recover a turn after a stop of its daemon), at most "limit" of them a page, the next page's "cursor" given as the real one
# gives it ("nextCursor", a JSON text naming the thread and a "rolloutOrdinal"). As the real one
# (0.171.0) does, it knows only a thread that has a rollout in the Codex home ($CODEX_HOME, else
# ~/.codex): for any other id the queue's requests get its error, {"code":-32603,"message":"failed to
# read thread: invalid thread-store request: no rollout found for thread id <id>"}, and
# "thread/turns/list" gets {"code":-32600,"message":"thread not loaded: <id>"}. `codex archive <id>`
# moves the rollout to "archived_sessions" (the queue's requests then get {"code":-32600,"message":
# "session <id> is archived. Run `codex unarchive <id>` to unarchive it first."}, the turns are still
# listed), `codex unarchive <id>` moves it back, and `codex delete --force <id>` deletes it with the
# inputs waiting in its queue. Each answer has the members the real one's has (a text input listed
# with its "text_elements").
#
# As an assistant that starts the MCP server:
#   <tool> mcp-session EXECUTABLE PROFILE [SERVER ARGUMENT ...]
# starts "EXECUTABLE --mcp-stdio --profile PROFILE [SERVER ARGUMENT ...]", initializes, lists the
# tools and prints {"ready":true,"tools":[...],"server":{...},"thread":ID|null}; then reads one JSON
# object a line, {"call": NAME, "arguments": {...}}, and prints the tool result as one line:
# {"isError":bool,"text":"...","structured":{...}|null} or {"error":{...}} for a JSON-RPC error.
# The end of its standard input closes the server's; it prints {"exit":STATUS} and ends.
# A `codex` does it as a person's terminal of Codex 0.171.0 does: the terminal (this process) has its
# thread hosted by an app-server daemon that it starts, `codex app-server --listen unix://
# --managed-daemon` in a session of its own, which makes the thread (a rollout in the Codex home),
# holds its writer lock (thread-writer-locks/<id>.lock, flock) and runs the MCP server as its own
# child; every tools/call carries the thread in "_meta" ("threadId", "sessionId",
# "x-codex-turn-metadata"). When the terminal ends, the daemon ends the MCP server and, as the real one
# does, keeps the thread loaded and its lock held for the unload delay (60 s, or the seconds in
# "thread-unload-delay" beside it), restarted by each input queued into the thread; "loaded-<id>"
# beside it exists while it holds the lock, and "daemon-<id>.pid" names it (a test may kill it, as
# Codex's own daemon update does: its lock goes with it, the terminal stays). While the terminal is
# connected, the daemon's turns take each input queued into its thread at once, unless "hold-queue"
# exists beside it (the person's own turn runs: the inputs wait in the queue), or "person-turn": the
# person's own turn runs in the thread the terminal shows, which "thread/read" reads "active" until the
# file goes; as the real one does, the daemon runs that turn on to its end after the terminal closed
# (the closed thread reads "active" until then, a new file being another turn); with
# "reply-needs-approval" beside it, the turn that takes an input asks the person on her screen to allow
# its model's tool call ("awaiting-approval.jsonl"), and never ends. A turn that has not ended (there,
# or with no screen) is listed "interrupted", as the real one lists a turn that its daemon runs, or
# ran when it was killed; every other turn "completed". An input queued while no terminal shows the thread is a
# turn with no screen: its model answers with a tool call, which waits for an approval no one can
# give, so the daemon notes it in "unattended.jsonl" and holds the thread until it is ended. With
# "no-thread-meta" beside it, it plays an older Codex whose calls name no thread (no rollout, no lock,
# no "_meta", no daemon); with "exec-thread-meta", a headless `codex exec` turn (its thread made and
# held by this process itself, its calls' turn trigger "exec"); with "terminal-codex-home" (a
# folder's path) beside it, a terminal whose shell sets CODEX_HOME to that folder for it alone. After
# the thread is unloaded, the rollout stays, so the app server still takes input for it, which no one
# reads.
# Which terminal a thread is its own, as Codex 0.171.0 tells it: each terminal serves a loopback TCP
# port of its own (Codex's "codex_tui" MCP server), and its daemon names that origin for the thread
# on the daemon's control socket, <Codex home>/app-server-control/app-server-control.sock (JSON-RPC
# over a WebSocket: "initialize", followed by the two notifications the real one sends unasked,
# "mcpServerStatus/list" with the thread's "codex_tui" entry and its "httpOrigin", "thread/read" with
# the thread's status, "active" with "waitingOnApproval" while a turn with no screen waits,
# "notLoaded" for a thread it no longer hosts whose rollout stays; a thread it does not host gets the
# real one's errors; "thread/queue/add" as the app server answers it, into the same queue). The
# origin stays after the terminal closed, naming a port no one holds. One daemon of the home serves
# the socket at a time; when it ends, another one's takes over. With
# "control-never-accepts" beside it, the daemon listens but never accepts, its backlog full. With
# "control-drops-receipt", it queues each "thread/queue/add" and closes the connection without its
# answer; with "control-loses-request", it closes the connection once it has read the request, and
# queues nothing.
#
# As an assistant that runs a command (the skill text's one-shot commands, a connection prompt):
#   <tool> run PROGRAM [ARGUMENT ...]
# runs it as its own child with the same standard streams and ends with its exit status. A `codex`
# runs it as a person's Codex does, from its app-server daemon: it takes the daemon's command line
# (`codex app-server --listen unix:// --managed-daemon --run PROGRAM ...`, in which the tests ask for
# it too), so that no terminal is seen where none runs. A `claude`
# with "session.json" ({"sessionId": UUID}) beside it runs the command as an open interactive
# session would: its registry record ~/.claude/sessions/<pid>.json exists while the command runs.

import base64
import fcntl
import hashlib
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.realpath(__file__))
TOOL = os.path.basename(sys.argv[0])


def beside(name):
    return os.path.join(HERE, name)


def turn(argv):
    prompt = sys.stdin.read()
    held = os.path.exists(beside("hold-turns")) or os.path.exists(beside("hold-turns-" + TOOL))
    started = {"tool": TOOL, "pid": os.getpid()}
    helper = None
    if held:
        helper = subprocess.Popen(["/bin/sh", "-c", "sleep 600 & echo $!; wait"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE)
        server = int(helper.stdout.readline())
        helper.stdout.close()
        started["descendants"] = [helper.pid, server]
    with open(beside("started.jsonl"), "a") as log:
        log.write(json.dumps(started) + "\n")
    if held:
        with open(beside("turn-started-%d" % os.getpid()), "w") as marker:
            marker.write(prompt)
        while not (os.path.exists(beside("release-turns")) or os.path.exists(beside("release-turns-" + TOOL))):
            time.sleep(0.02)
        os.kill(server, signal.SIGKILL)
        helper.kill()
        helper.wait()
    with open(beside("invocations.jsonl"), "a") as log:
        log.write(json.dumps({"tool": TOOL, "argv": argv, "prompt": prompt, "pid": os.getpid()}) + "\n")
    reply = "Recibido; todo en orden."
    for name in ("reply-" + TOOL + ".txt", "reply.txt"):
        if os.path.exists(beside(name)):
            with open(beside(name)) as text:
                reply = text.read()
            break
    sys.stdout.write(reply)
    return 0


def codex_home():
    home = os.environ.get("CODEX_HOME", "")
    return home if home.startswith("/") else os.path.join(os.path.expanduser("~"), ".codex")


def rollout_of(thread):
    """The path of the thread's rollout in the Codex home; None when it has none."""
    sessions = os.path.join(codex_home(), "sessions")
    for folder, _, files in os.walk(sessions):
        for name in files:
            if name.startswith("rollout-") and name.endswith("-%s.jsonl" % thread):
                return os.path.join(folder, name)
    return None


def rollout_exists(thread):
    return rollout_of(thread) is not None


def archived_rollout_of(thread):
    """The path of the thread's rollout among the home's archived sessions; None when it has none."""
    folder = os.path.join(codex_home(), "archived_sessions")
    if not os.path.isdir(folder):
        return None
    for name in os.listdir(folder):
        if name.startswith("rollout-") and name.endswith("-%s.jsonl" % thread):
            return os.path.join(folder, name)
    return None


def archived(thread):
    """The real app server's answer to a queue request for an archived thread."""
    return {"code": -32600,
            "message": "session %s is archived. Run `codex unarchive %s` to unarchive it first." % (thread, thread)}


def manage_session(argv):
    """`codex archive|unarchive <id>`, `codex delete --force <id>`, as the real one answers them."""
    thread = argv[-1]
    if argv[0] == "archive" and rollout_of(thread):
        folder = os.path.join(codex_home(), "archived_sessions")
        os.makedirs(folder, exist_ok=True)
        os.replace(rollout_of(thread), os.path.join(folder, os.path.basename(rollout_of(thread))))
        sys.stdout.write("Archived session %s.\n" % thread)
        return 0
    if argv[0] == "unarchive" and archived_rollout_of(thread):
        stamp = time.gmtime(os.path.getmtime(archived_rollout_of(thread)))
        folder = os.path.join(codex_home(), "sessions", time.strftime("%Y/%m/%d", stamp))
        os.makedirs(folder, exist_ok=True)
        os.replace(archived_rollout_of(thread), os.path.join(folder, os.path.basename(archived_rollout_of(thread))))
        sys.stdout.write("Unarchived session %s.\n" % thread)
        return 0
    if argv[0] == "delete" and "--force" in argv and (rollout_of(thread) or archived_rollout_of(thread)):
        with QueueLock():
            for entry in waiting_inputs(thread):
                with open(beside("deleted.jsonl"), "a") as log:
                    log.write(json.dumps(entry) + "\n")
            os.unlink(rollout_of(thread) or archived_rollout_of(thread))
        sys.stdout.write("Deleted session %s.\n" % thread)
        return 0
    sys.stderr.write("Error: no session %s\n" % thread)
    return 1


def no_rollout(thread):
    """The real app server's answer to a queue request for a thread with no rollout."""
    return {"code": -32603,
            "message": "failed to read thread: invalid thread-store request: no rollout found for thread id " + str(thread)}


def new_thread():
    # A time-ordered UUID (version 7), as Codex makes its thread ids.
    now = int(time.time() * 1000)
    rest = int.from_bytes(os.urandom(10), "big")
    value = (now << 80) | (0x7 << 76) | ((rest >> 68) & 0xFFF) << 64 | (0b10 << 62) | (rest & ((1 << 62) - 1))
    text = "%032x" % value
    thread = "-".join((text[:8], text[8:12], text[12:16], text[16:20], text[20:]))
    stamp = time.gmtime()
    folder = os.path.join(codex_home(), "sessions", time.strftime("%Y/%m/%d", stamp))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "rollout-%s-%s.jsonl" % (time.strftime("%Y-%m-%dT%H-%M-%S", stamp), thread)),
              "w") as rollout:
        rollout.write(json.dumps({"type": "session_meta", "payload": {"id": thread, "cwd": os.getcwd()}}) + "\n")
    locks = os.path.join(codex_home(), "thread-writer-locks")
    os.makedirs(locks, exist_ok=True)
    lock = open(os.path.join(locks, thread + ".lock"), "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return thread, lock


def thread_meta(thread):
    trigger = "exec" if os.path.exists(beside("exec-thread-meta")) else "user"
    return {"threadId": thread, "sessionId": thread,
            "x-codex-turn-metadata": {"thread_id": thread, "session_id": thread, "turn_id": str(uuid.uuid4()),
                                      "thread_source": "user", "turn_trigger": trigger}}


class QueueLock:
    """The lock under which the queue's files change, as the database's transactions."""

    def __enter__(self):
        self.file = open(beside("queue.lock"), "a")
        fcntl.flock(self.file, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exception):
        self.file.close()


def logged(name):
    path = beside(name)
    if not os.path.exists(path):
        return []
    with open(path) as log:
        return [json.loads(line) for line in log if line.strip()]


def waiting_inputs(thread):
    """The queued inputs of the thread that no turn took and no one took back, in queue order."""
    settled = {entry.get("queuedSubmissionId")
               for entry in logged("taken.jsonl") + logged("withdrawn.jsonl") + logged("deleted.jsonl")}
    return [entry for entry in logged("queued.jsonl")
            if entry.get("threadId") == thread and entry.get("queuedSubmissionId") not in settled]


def take_waiting(thread, awaiting_approval=False):
    """A turn of the thread takes each waiting input; with `awaiting_approval`, its model's tool call
    then waits for the person's approval on the screen, and the turn does not end."""
    with QueueLock():
        for entry in waiting_inputs(thread):
            if awaiting_approval:
                with open(beside("awaiting-approval.jsonl"), "a") as log:
                    log.write(json.dumps({"threadId": thread,
                                          "queuedSubmissionId": entry["queuedSubmissionId"]}) + "\n")
                note_thread(thread, waitingOnApproval=True)
            with open(beside("taken.jsonl"), "a") as log:
                log.write(json.dumps({"threadId": thread, "queuedSubmissionId": entry["queuedSubmissionId"],
                                      "clientUserMessageId": entry.get("clientUserMessageId"),
                                      "input": entry.get("input", []), "takenAt": time.time(),
                                      "turnId": str(uuid.uuid4()), "itemId": str(uuid.uuid4())}) + "\n")


def queued_size():
    queued = beside("queued.jsonl")
    return os.path.getsize(queued) if os.path.exists(queued) else 0


def queued_from_now(seconds=None, seen=None):
    """The lines queued into any thread (queued.jsonl) from now on (or after the first `seen` bytes),
    as they come, for `seconds` (for good without)."""
    queued = beside("queued.jsonl")
    if seen is None:
        seen = queued_size()
    until = None if seconds is None else time.monotonic() + seconds
    while until is None or time.monotonic() < until:
        time.sleep(0.05)
        if not os.path.exists(queued) or os.path.getsize(queued) <= seen:
            continue
        with open(queued, "rb") as log:
            log.seek(seen)
            fresh = log.read()
        seen += len(fresh)
        for line in fresh.decode().splitlines():
            if line.strip():
                yield line


def stored_input(items):
    """An input as Codex stores and lists it: each text item with its (empty) "text_elements"."""
    return [dict({"text_elements": []}, **item) if item.get("type") == "text" else item for item in items or []]


def queue_item(entry):
    return {"id": entry["queuedSubmissionId"], "input": stored_input(entry.get("input")),
            "clientUserMessageId": entry.get("clientUserMessageId"), "responsesapiClientMetadata": None}


def unended_turns():
    """The queue items whose turn never ended: it waits for an approval (with or without a screen)."""
    return {entry.get("queuedSubmissionId") for name in ("unattended.jsonl", "awaiting-approval.jsonl")
            for entry in logged(name)}


def taken_turn(entry):
    """The summary of the turn that took an input, as "thread/turns/list" lists it. As the real one
    (0.171.0) reads it from the rollout, a turn that has not ended (it waits for an approval, or its
    daemon was killed while it did) reads "interrupted", as a turn cut short does."""
    started = entry.get("takenAt", time.time())
    turn = entry.get("turnId", "")
    if entry.get("queuedSubmissionId") in unended_turns():
        # As the real one lists a turn its daemon cut short (measured after a restart): no times.
        status, start, end, duration = "interrupted", None, None, None
    else:
        status, start, end, duration = "completed", int(started), int(started), 0
    return {"id": turn, "rootTurnId": turn, "itemsView": "summary", "status": status,
            "error": None, "startedAt": start, "completedAt": end, "durationMs": duration,
            "items": [{"type": "userMessage", "id": entry.get("itemId", ""), "clientId": entry.get("clientUserMessageId"),
                       "content": stored_input(entry.get("input")), "startedAtMs": int(started * 1000),
                       "completedAtMs": int(started * 1000)},
                      {"type": "agentMessage", "id": "msg_1", "text": "Hecho."}]}


def own_turn(entry):
    """A turn of the person's own, typed in the terminal: as the real one (0.171.0) lists it, its user
    message carries a client id of the terminal's own (a random UUID, no message's). With "rootTurnId",
    a turn that Codex started to recover that turn after a stop of its daemon: no user message, the
    recovered turn named as its root. "status" (default "completed") says how it reads; one that has
    not ended has no end recorded. Its ids stay the same at every listing."""
    seed = json.dumps(entry, sort_keys=True)
    turn = entry.get("turnId") or str(uuid.uuid5(uuid.NAMESPACE_URL, "turn:" + seed))
    started = int(entry.get("startedAt", time.time()))
    status = entry.get("status", "completed")
    ended = started if status in ("completed", "failed") or entry.get("ended") else None
    items = []
    if not entry.get("rootTurnId"):
        items.append({"type": "userMessage", "id": str(uuid.uuid5(uuid.NAMESPACE_URL, "item:" + seed)),
                      "clientId": entry.get("clientId") or str(uuid.uuid5(uuid.NAMESPACE_URL, "client:" + seed)),
                      "content": stored_input([{"type": "text", "text": entry.get("text", "sigue")}]),
                      "startedAtMs": started * 1000, "completedAtMs": started * 1000})
    return {"id": turn, "rootTurnId": entry.get("rootTurnId") or turn, "itemsView": "summary", "status": status,
            "error": None, "startedAt": started, "completedAt": ended,
            "durationMs": 0 if ended is not None else None, "items": items}


def turns_page(thread, params):
    """A page of the thread's turns, newest first, and the cursor of the older ones (None at the oldest)."""
    turns = [(entry.get("takenAt", 0), taken_turn(entry)) for entry in logged("taken.jsonl")
             if entry.get("threadId") == thread]
    turns += [(entry.get("startedAt", 0), own_turn(entry)) for entry in logged("own-turns.jsonl")
              if entry.get("threadId") == thread]
    turns = [turn for _, turn in sorted(turns, key=lambda pair: pair[0], reverse=True)]
    # The real cursor names the ordinal, in the rollout, of the newest turn left out; counted here
    # from the oldest.
    start = 0
    if params.get("cursor"):
        start = len(turns) - json.loads(params["cursor"])["rolloutOrdinal"]
    limit = int(params.get("limit") or 25)
    page = turns[start:start + limit]
    older = len(turns) - start - len(page)
    cursor = json.dumps({"requestedThreadId": thread, "rolloutOrdinal": older, "includeAnchor": False,
                         "scope": {"kind": "turns"}}, separators=(",", ":")) if older > 0 else None
    return page, cursor


def initialize_result():
    return {"userAgent": "codex-fake/0.171.0", "codexHome": codex_home(), "platformFamily": "unix",
            "platformOs": "linux"}


def queue_answer(message, road):
    """The answer to a queue request ("thread/queue/add", "list", "delete") or to "thread/turns/list", as
    the app server and the daemon give it alike (the queue is the home's); None for another method.
    An input queued is logged with the road it came by: "app-server" or "daemon"."""
    method = message.get("method")
    params = message.get("params") or {}
    thread = params.get("threadId", "")
    if method in ("thread/queue/add", "thread/queue/list", "thread/queue/delete") and not rollout_exists(thread):
        return {"error": archived(thread) if archived_rollout_of(thread) else no_rollout(thread)}
    if method == "thread/turns/list" and not rollout_exists(thread) and not archived_rollout_of(thread):
        return {"error": {"code": -32600, "message": "thread not loaded: " + str(thread)}}
    if method == "thread/queue/add":
        if os.path.exists(beside("hold-turns")):
            with open(beside("turn-started-%d" % os.getpid()), "w") as marker:
                marker.write(json.dumps(params))
            while not os.path.exists(beside("release-turns")):
                time.sleep(0.02)
        entry = dict(params, queuedSubmissionId=str(uuid.uuid4()), road=road)
        with QueueLock():
            with open(beside("queued.jsonl"), "a") as log:
                log.write(json.dumps(entry) + "\n")
        return {"result": {"queuedSubmission": queue_item(entry)}}
    if method == "thread/queue/list":
        with QueueLock():
            items = [queue_item(entry) for entry in waiting_inputs(thread)]
        return {"result": {"data": items, "nextCursor": None}}
    if method == "thread/queue/delete":
        with QueueLock():
            waiting = [entry for entry in waiting_inputs(thread)
                       if entry["queuedSubmissionId"] == params.get("queuedSubmissionId")]
            if waiting:
                with open(beside("withdrawn.jsonl"), "a") as log:
                    log.write(json.dumps(waiting[0]) + "\n")
        return {"result": {"deleted": bool(waiting)}}
    if method == "thread/turns/list":
        turns, older = turns_page(thread, params)
        # The cursor back is opaque, and there only when the page holds a turn.
        return {"result": {"data": turns, "nextCursor": older,
                           "backwardsCursor": json.dumps({"requestedThreadId": thread}) if turns else None}}
    return None


def app_server():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        message = json.loads(line)
        if "id" not in message:
            continue
        if message.get("method") == "initialize":
            answer = {"result": initialize_result()}
        else:
            answer = queue_answer(message, "app-server") or {"error": {"code": -32601, "message": "method not found"}}
        emit(dict(answer, id=message["id"]))
    return 0


class Server:
    """The MCP server as this process's own child."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.output = self.process.stdout
        self.next_id = 1

    def write(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def send(self, message):
        self.write((json.dumps(message, separators=(",", ":")) + "\n").encode())

    def finish(self):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        return self.process.wait()

    def kill(self):
        self.process.kill()

    def request(self, method, params):
        identifier = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": identifier, "method": method, "params": params})
        while True:
            line = self.output.readline()
            if not line:
                raise EOFError("the MCP server closed its output")
            message = json.loads(line)
            if "method" in message:
                if "id" in message:  # a request of the server's own: this client offers none
                    self.send({"jsonrpc": "2.0", "id": message["id"],
                               "error": {"code": -32601, "message": "method not found"}})
                continue
            if message.get("id") == identifier:
                return message


# MARK: the daemon's control socket and the terminals' origins

def daemon_threads():
    return os.path.join(codex_home(), "fake-daemon-threads")


def note_thread(thread, **fields):
    os.makedirs(daemon_threads(), exist_ok=True)
    path = os.path.join(daemon_threads(), thread + ".json")
    record = {}
    if os.path.exists(path):
        with open(path) as text:
            record = json.load(text)
    record.update(fields)
    with open(path + ".new", "w") as out:
        json.dump(record, out)
    os.replace(path + ".new", path)


def forget_thread(thread):
    try:
        os.unlink(os.path.join(daemon_threads(), thread + ".json"))
    except FileNotFoundError:
        pass


def person_turn():
    """The person's own turn that runs ("person-turn" beside it), told apart from a later one by its
    file's inode and time; None while none runs."""
    try:
        status = os.stat(beside("person-turn"))
    except FileNotFoundError:
        return None
    return "%d:%d" % (status.st_ino, status.st_mtime_ns)


def loaded_thread(thread):
    try:
        with open(os.path.join(daemon_threads(), os.path.basename(str(thread)) + ".json")) as text:
            return json.load(text)
    except (FileNotFoundError, ValueError):
        return None


def control_answer(message):
    method = message.get("method")
    params = message.get("params") or {}
    if method == "initialize":
        return {"result": initialize_result()}
    if method == "thread/queue/add":
        return queue_answer(message, "daemon")
    if method == "thread/loaded/list":
        try:
            names = sorted(os.listdir(daemon_threads()))
        except FileNotFoundError:
            names = []
        return {"result": {"data": [name[:-len(".json")] for name in names if name.endswith(".json")],
                           "nextCursor": None}}
    thread = params.get("threadId", "")
    record = loaded_thread(thread)
    if method == "mcpServerStatus/list":
        if record is None:
            return {"error": {"code": -32600, "message": "thread not found: " + str(thread)}}
        return {"result": {"data": [{"name": "codex_tui", "environmentId": None, "runtimeStatus": "connected",
                                     "pluginId": None, "httpOrigin": record.get("origin"), "serverInfo": None,
                                     "serverCapabilities": None, "toolListMeta": None, "tools": {},
                                     "toolsError": None, "resources": [], "resourceTemplates": [],
                                     "authStatus": "unknown"}],
                           "nextCursor": None}}
    if method == "thread/read":
        # A thread the daemon does not host is read from its rollout, if it has one.
        rollout = rollout_of(os.path.basename(str(thread)))
        if record is None and rollout is None:
            return {"error": {"code": -32600, "message": "thread not loaded: " + str(thread)}}
        status = {"type": "notLoaded"} if record is None else {"type": "idle"}
        turn = person_turn()
        if record is not None and turn is not None and (record.get("shown") or record.get("personTurn") == turn):
            status = {"type": "active", "activeFlags": []}
        if record is not None and record.get("waitingOnApproval"):
            status = {"type": "active", "activeFlags": ["waitingOnApproval"]}
        created = int(os.path.getmtime(rollout)) if rollout else int(time.time())
        return {"result": {"thread": {"id": thread, "sessionId": thread, "preview": "", "ephemeral": False,
                                      "projectId": None, "modelProvider": "openai", "createdAt": created,
                                      "updatedAt": created, "status": status, "path": rollout, "cwd": os.getcwd(),
                                      "cliVersion": "0.171.0", "originator": "codex-tui", "source": "cli",
                                      "turns": []},
                           "readState": None}}
    return {"error": {"code": -32601, "message": "method not found"}}


def control_bytes(connection, count, pending):
    while len(pending) < count:
        chunk = connection.recv(65536)
        if not chunk:
            raise EOFError
        pending += chunk
    return pending[:count], pending[count:]


def control_send(connection, text):
    data = text.encode()
    if len(data) < 126:
        head = bytes([0x81, len(data)])
    elif len(data) < 65536:
        head = bytes([0x81, 126]) + len(data).to_bytes(2, "big")
    else:
        head = bytes([0x81, 127]) + len(data).to_bytes(8, "big")
    connection.sendall(head + data)


def control_session(connection):
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = connection.recv(4096)
            if not chunk:
                return
            request += chunk
        head, pending = request.split(b"\r\n\r\n", 1)
        key = ""
        for line in head.decode().split("\r\n"):
            name, _, value = line.partition(":")
            if name.strip().lower() == "sec-websocket-key":
                key = value.strip()
        proof = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        connection.sendall(b"HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
                           b"sec-websocket-accept: " + proof + b"\r\n"
                           b"x-codex-websocket-max-unfragmented-message-bytes: 16777216\r\n\r\n")
        while True:
            header, pending = control_bytes(connection, 2, pending)
            opcode, size = header[0] & 0x0F, header[1] & 0x7F
            if size >= 126:
                extra, pending = control_bytes(connection, 2 if size == 126 else 8, pending)
                size = int.from_bytes(extra, "big")
            mask, pending = control_bytes(connection, 4 if header[1] & 0x80 else 0, pending)
            payload, pending = control_bytes(connection, size, pending)
            if mask:
                payload = bytes(byte ^ mask[index % 4] for index, byte in enumerate(payload))
            if opcode == 0x8:
                return
            if opcode != 0x1:
                continue
            message = json.loads(payload)
            if "id" not in message:
                continue
            queueing = message.get("method") == "thread/queue/add"
            if queueing and os.path.exists(beside("control-loses-request")):
                # The connection ends with the request read and nothing done with it (a daemon that ends
                # before it acts on it).
                return
            answer = control_answer(message)
            if queueing and os.path.exists(beside("control-drops-receipt")):
                # The request acted on, and the connection ended before its answer left, as the real
                # daemon acts on a request whose connection closed once it was read.
                return
            answer["id"] = message["id"]
            control_send(connection, json.dumps(answer, separators=(",", ":")))
            if message.get("method") == "initialize":
                # What the real daemon tells every connection unasked, right after its greeting.
                for notice in ({"method": "configWarning", "params": {"summary": "Codex could not find bubblewrap on "
                                                                                 "PATH.", "details": None}},
                               {"method": "remoteControl/status/changed",
                                "params": {"status": "disabled", "serverName": "fake", "installationId": None,
                                           "environmentId": None}, "emittedAtMs": int(time.time() * 1000)}):
                    control_send(connection, json.dumps(notice, separators=(",", ":")))
    except (EOFError, OSError, ValueError):
        pass
    finally:
        connection.close()


def serve_control():
    folder = os.path.join(codex_home(), "app-server-control")
    os.makedirs(folder, exist_ok=True)
    # One daemon serves at a time; the others wait here and take over when it ends.
    lock = open(os.path.join(folder, "fake-control.lock"), "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    # Through the folder's descriptor: a Unix socket's address is short, a test device's home is not.
    place = os.open(folder, os.O_PATH | os.O_DIRECTORY)
    path = "/proc/self/fd/%d/app-server-control.sock" % place
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    if os.path.exists(beside("control-never-accepts")):
        # A stopped or hung daemon: it listens and never accepts; its backlog (the least there is) is
        # full from the start.
        listener.listen(0)
        waiting = []
        try:
            while True:
                waiting.append(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
                waiting[-1].setblocking(False)
                waiting[-1].connect(path)
        except BlockingIOError:
            pass
        threading.Event().wait()
    listener.listen(16)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=control_session, args=(connection,), daemon=True).start()


def start_control_server():
    threading.Thread(target=serve_control, daemon=True).start()


def terminal_origin():
    """The terminal's own "codex_tui" server: a loopback port it holds while it runs."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    return server, "http://127.0.0.1:%d" % server.getsockname()[1]


class DaemonServer(Server):
    """The MCP server as a child of the app-server daemon that hosts the thread, reached through the
    terminal's connection to the daemon (a socket pair); the daemon's first line names the thread."""

    def __init__(self, command):
        mine, theirs = socket.socketpair()
        self.origin_server, origin = terminal_origin()
        environment = dict(os.environ, FAKE_CODEX_DAEMON_FD=str(theirs.fileno()),
                           FAKE_CODEX_MCP_COMMAND=json.dumps(command), FAKE_CODEX_TUI_ORIGIN=origin)
        subprocess.Popen([sys.argv[0], "app-server", "--listen", "unix://", "--managed-daemon"],
                         pass_fds=[theirs.fileno()], env=environment, start_new_session=True,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)  # standard error: the terminal's log
        theirs.close()
        self.connection = mine
        self.output = mine.makefile("rb")
        self.next_id = 1
        self.thread = json.loads(self.output.readline())["thread"]

    def write(self, data):
        self.connection.sendall(data)

    def finish(self):
        try:
            self.connection.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        for line in self.output:
            message = json.loads(line)
            if "exit" in message and "id" not in message:
                return message["exit"]
        return -1

    def kill(self):
        self.connection.close()


def daemon():
    # The terminal's connection; the thread is made and held here, and the MCP server runs here.
    connection = socket.socket(fileno=int(os.environ.pop("FAKE_CODEX_DAEMON_FD")))
    command = json.loads(os.environ.pop("FAKE_CODEX_MCP_COMMAND"))
    thread, lock = new_thread()
    loaded = beside("loaded-" + thread)
    open(loaded, "w").close()
    note_thread(thread, origin=os.environ.pop("FAKE_CODEX_TUI_ORIGIN", None), waitingOnApproval=False, shown=True)
    start_control_server()
    with open(beside("daemon-%s.pid" % thread), "w") as pid:
        pid.write(str(os.getpid()))
    server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    connection.sendall((json.dumps({"thread": thread}) + "\n").encode())

    # While the terminal shows the thread, its turns take what is queued into it. "slash-new" beside
    # it plays `/new` typed in the terminal: it shows a new thread from then on, which names the same
    # terminal's origin, while the old one stays loaded, and an input queued into the old one runs as a
    # turn no screen shows, whose tool call waits for an approval no one gives.
    shown = threading.Event()
    shown.set()
    showing = [thread]
    kept = []

    def run_unseen(old):
        for line in queued_from_now():
            if json.loads(line).get("threadId") == old:
                take_waiting(old)
                with open(beside("unattended.jsonl"), "a") as log:
                    log.write(line + "\n")
                note_thread(old, waitingOnApproval=True)

    def take_while_shown():
        while shown.is_set():
            if os.path.exists(beside("slash-new")):
                os.unlink(beside("slash-new"))
                fresh, fresh_lock = new_thread()
                kept.append(fresh_lock)
                origin = (loaded_thread(showing[0]) or {}).get("origin")
                note_thread(fresh, origin=origin, waitingOnApproval=False, shown=True)
                note_thread(showing[0], shown=False)
                threading.Thread(target=run_unseen, args=(showing[0],), daemon=True).start()
                showing[0] = fresh
            if not os.path.exists(beside("hold-queue")) and not os.path.exists(beside("person-turn")):
                take_waiting(showing[0], os.path.exists(beside("reply-needs-approval")))
            time.sleep(0.05)
    taking = threading.Thread(target=take_while_shown, daemon=True)
    taking.start()

    def forward():
        for line in server.stdout:
            try:
                connection.sendall(line)
            except OSError:
                return
    forwarding = threading.Thread(target=forward)
    forwarding.start()
    for line in connection.makefile("rb"):
        try:
            server.stdin.write(line)
            server.stdin.flush()
        except BrokenPipeError:
            break
    # The terminal is gone: its MCP server ends, the thread stays loaded, and the person's turn that ran
    # on its screen goes on in the daemon. What is queued into the thread from now on runs with no
    # screen, however long its MCP server takes to end.
    closed = queued_size()
    shown.clear()
    note_thread(showing[0], shown=False, personTurn=person_turn())
    taking.join()
    try:
        server.stdin.close()
    except BrokenPipeError:
        pass
    status = server.wait()
    forwarding.join()
    try:
        with open(beside("thread-unload-delay")) as text:
            delay = float(text.read().strip())
    except (FileNotFoundError, ValueError):
        delay = 60.0
    if delay <= 0:
        # Unloaded at once: the thread is let go before the terminal has ended.
        forget_thread(thread)
        os.unlink(loaded)
        lock.close()
    try:
        connection.sendall((json.dumps({"exit": status}) + "\n").encode())
        connection.close()
    except OSError:
        pass
    if delay <= 0:
        return 0

    for line in queued_from_now(delay, closed):
        if json.loads(line).get("threadId") != thread:
            continue
        # A turn with no screen: the model's tool call waits for an approval no one gives.
        with QueueLock():
            if not any(entry["queuedSubmissionId"] == json.loads(line).get("queuedSubmissionId")
                       for entry in waiting_inputs(thread)):
                continue
        take_waiting(thread)
        with open(beside("unattended.jsonl"), "a") as log:
            log.write(line + "\n")
        note_thread(thread, waitingOnApproval=True)
        while True:
            time.sleep(3600)
    forget_thread(thread)
    os.unlink(loaded)
    lock.close()
    return 0


def emit(value):
    sys.stdout.write(json.dumps(value, separators=(",", ":"), ensure_ascii=False) + "\n")
    sys.stdout.flush()


def mcp_session(executable, profile, extra):
    if os.path.exists(beside("terminal-codex-home")) and "CODEX_HOME" not in os.environ:
        # Started again with the variable, as a shell that exports it starts the program: the
        # process's own environment holds it.
        with open(beside("terminal-codex-home")) as text:
            home = text.read().strip()
        os.makedirs(home, exist_ok=True)
        os.execve(sys.argv[0], sys.argv, dict(os.environ, CODEX_HOME=home))
    thread, lock = None, None
    command = [executable, "--mcp-stdio", "--profile", profile] + extra
    if TOOL != "codex" or os.path.exists(beside("no-thread-meta")):
        server = Server(command)
    elif os.path.exists(beside("exec-thread-meta")):
        thread, lock = new_thread()
        server = Server(command)
    else:
        server = DaemonServer(command)
        thread = server.thread
    try:
        hello = server.request("initialize", {
            "protocolVersion": "2025-06-18",
            "capabilities": {},
            "clientInfo": {"name": "e2e-" + TOOL, "version": "0.0.1"},
        })
        if "error" in hello:
            emit({"ready": False, "error": hello["error"]})
            return 1
        server.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        listed = server.request("tools/list", {})
        names = [tool["name"] for tool in listed.get("result", {}).get("tools", [])]
        emit({"ready": True, "tools": names, "server": hello["result"].get("serverInfo"), "thread": thread})
    except (EOFError, BrokenPipeError, ValueError) as failure:
        emit({"ready": False, "error": str(failure)})
        server.kill()
        return 1

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        ask = json.loads(line)
        try:
            params = {"name": ask["call"], "arguments": ask.get("arguments", {})}
            if thread:
                params["_meta"] = thread_meta(thread)
            answer = server.request("tools/call", params)
        except (EOFError, BrokenPipeError) as failure:
            emit({"error": {"message": str(failure)}})
            break
        if "error" in answer:
            emit({"error": answer["error"]})
            continue
        result = answer["result"]
        texts = [item.get("text", "") for item in result.get("content", []) if item.get("type") == "text"]
        emit({"isError": bool(result.get("isError", False)), "text": "".join(texts),
              "structured": result.get("structuredContent")})
    emit({"exit": server.finish()})
    return 0


def run_in_session(command):
    with open(beside("session.json")) as text:
        session = json.load(text)
    registry = os.path.join(os.path.expanduser("~"), ".claude", "sessions")
    os.makedirs(registry, mode=0o700, exist_ok=True)
    os.chmod(registry, 0o700)
    with open("/proc/self/stat") as stat:
        ticks = stat.read().rsplit(")", 1)[1].split()[19]
    record = os.path.join(registry, "%d.json" % os.getpid())
    with open(os.open(record, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as out:
        json.dump({"pid": os.getpid(), "sessionId": session["sessionId"], "cwd": os.getcwd(), "name": "e2e",
                   "kind": "interactive", "procStart": ticks, "status": "idle"}, out)
    try:
        return subprocess.call(command)
    finally:
        os.unlink(record)


def seconds_since_start():
    # The kernel's clock of this process: from when it was started, before Python itself loaded, which
    # takes seconds of its own on a busy machine.
    with open("/proc/self/stat") as stat:
        started = int(stat.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
    with open("/proc/uptime") as uptime:
        return float(uptime.read().split()[0]) - started


def slow_probe():
    # The probe answers the given seconds after it was started, as a slow tool does, however long this
    # interpreter took to start.
    try:
        with open(beside("probe-delay")) as delay:
            seconds = float(delay.read().strip() or "0")
    except FileNotFoundError:
        return
    with open(beside("probes-started"), "a") as started:
        started.write("%d\n" % os.getpid())
    time.sleep(max(0.0, seconds - seconds_since_start()))


def main():
    argv = sys.argv[1:]
    daemon_run = ["app-server", "--listen", "unix://", "--managed-daemon", "--run"]
    if argv[:1] == ["run"] and len(argv) >= 2:
        if TOOL == "claude" and os.path.exists(beside("session.json")):
            return run_in_session(argv[1:])
        if TOOL == "codex":
            os.execv(sys.argv[0], [sys.argv[0]] + daemon_run + argv[1:])
        return subprocess.call(argv[1:])
    if TOOL == "codex" and argv[:len(daemon_run)] == daemon_run and len(argv) > len(daemon_run):
        return subprocess.call(argv[len(daemon_run):])
    if argv[:1] == ["mcp-session"] and len(argv) >= 3:
        return mcp_session(argv[1], argv[2], argv[3:])
    if argv == ["--version"] or argv[:2] in (["login", "status"], ["auth", "status"]):
        slow_probe()
    if argv == ["--version"]:
        sys.stdout.write("codex-cli 0.171.0\n" if TOOL == "codex" else "2.1.346 (Claude Code)\n")
        return 0
    if TOOL == "codex":
        if argv[:2] == ["login", "status"]:
            sys.stdout.write("Logged in using ChatGPT\n")
            return 0
        if argv[:1] == ["exec"]:
            return turn(argv)
        if argv[:1] in (["archive"], ["unarchive"], ["delete"]) and len(argv) >= 2:
            return manage_session(argv)
        if argv[:1] == ["app-server"] and "--managed-daemon" in argv:
            return daemon()
        if argv[:1] == ["app-server"]:
            return app_server()
    if TOOL == "claude":
        if argv[:2] == ["auth", "status"]:
            sys.stdout.write(json.dumps({"loggedIn": True, "authMethod": "claude.ai", "apiProvider": "firstParty"}))
            return 0
        if "--print" in argv:
            return turn(argv)
    sys.stderr.write("usage: unsupported arguments\n")
    return 2


if __name__ == "__main__":
    sys.exit(main())
