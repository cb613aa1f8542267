#!/usr/bin/env python3
"""Stand-in for the messages API that the real Claude Code CLI talks to.

Usage: api_server.py --script FILE --record FILE --port-file FILE

The script is a JSON file: {"turns": [TURN, ...]}.  Each main request (one
that offers tools) takes the first turn not yet taken that fits it; when no
turn fits it gets the text "done".  A turn with "model": "haiku" fits only
requests whose model name holds that word, and one with "match": "text" only
requests whose last user message (with any system message after it) holds
that text; a turn with neither fits any request.  So the runs of several sessions at once (a Self, its psyche and
a summariser) each get their own answers.  A TURN is one of
    {"text": "..."}                        an assistant text, end of turn
    {"bash": "command"}                    a Bash tool_use of that command
    {"bash_from": "regex"}                 a Bash tool_use of the command that the
                                           request's last user message names: the
                                           regex's first match there, its entities
                                           read back as a model reads them
    {"tool": "Name", "input": {...}}       a tool_use of any other tool
    {"error": 400, "message": "..."}       an API error with that HTTP status
A text turn may also carry "thinking": "..." (a thinking block before the
text), and a tool turn "text": "..." (a text block before the tool_use), as
a real model's answer does.
The script file is read again on every request, so a test may append turns
between runs; the indexes of the turns taken are kept in FILE.taken beside
it (a JSON list).

Side requests (no tools: titles, summaries, quota probes) get a short text
and take no turn.  Every request is appended to the record file as one JSON
line: {"path": ..., "main": bool, "body": <request JSON>}.

The chosen port is written to the port file once the socket listens.
"""
import argparse
import html
import json
import os
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()


def load_turns(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f).get("turns", [])
    except (OSError, ValueError):
        return []


def message_text(message):
    content = message.get("content")
    if isinstance(content, str):
        return content
    parts = []
    for block in content or []:
        if isinstance(block, dict):
            value = block.get("text", block.get("content", ""))
            if isinstance(value, list):
                value = "".join(b.get("text", "") for b in value if isinstance(b, dict))
            parts.append(value if isinstance(value, str) else "")
    return "\n".join(parts)


def last_user_text(body):
    """The texts of the request's last user message, run together, and of
    the system messages after it (where a hook's context comes after a
    /clear)."""
    messages = body.get("messages") or []
    for at in range(len(messages) - 1, -1, -1):
        if messages[at].get("role") == "user":
            return "\n".join(message_text(m) for m in messages[at:]
                             if m.get("role") in ("user", "system"))
    return ""


def fits(turn, body):
    if "model" in turn and turn["model"] not in str(body.get("model", "")):
        return False
    return "match" not in turn or turn["match"] in last_user_text(body)


def next_turn(script, body):
    taken_path = script + ".taken"
    with LOCK:
        try:
            with open(taken_path, encoding="ascii") as f:
                taken = set(json.load(f))
        except (OSError, ValueError):
            taken = set()
        for index, turn in enumerate(load_turns(script)):
            if index not in taken and fits(turn, body):
                taken.add(index)
                with open(taken_path, "w", encoding="ascii") as f:
                    json.dump(sorted(taken), f)
                return turn
        return {"text": "done"}


def command_named(turn, body):
    found = re.search(turn["bash_from"], last_user_text(body))
    return dict(turn, bash=html.unescape(found.group(0)) if found else "echo no command named")


def content_for(turn, serial):
    if "bash" in turn:
        turn = dict(turn, tool="Bash", input={"command": turn["bash"], "description": "scripted step"})
    blocks = []
    if "thinking" in turn:
        blocks.append({"type": "thinking", "thinking": turn["thinking"], "signature": "sig%04d" % serial})
    if "text" in turn or "tool" not in turn:
        blocks.append({"type": "text", "text": turn.get("text", "")})
    if "tool" in turn:
        blocks.append({"type": "tool_use", "id": "toolu_%04d" % serial, "name": turn["tool"],
                       "input": turn.get("input", {})})
        return blocks, "tool_use"
    return blocks, "end_turn"


def sse(event, data):
    return ("event: %s\ndata: %s\n\n" % (event, json.dumps(data))).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    serial = 0

    def log_message(self, fmt, *args):
        pass

    def record(self, entry):
        with LOCK:
            with open(self.server.record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def reply_json(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.record({"method": "GET", "path": self.path, "main": False, "body": None})
        if self.path.startswith("/v1/models"):
            self.reply_json(200, {"data": [], "has_more": False})
        else:
            self.reply_json(200, {})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        try:
            body = json.loads(raw.decode("utf-8")) if raw else None
        except ValueError:
            body = {"unparsed": raw.decode("utf-8", "replace")}
        path = self.path.split("?", 1)[0]
        main = isinstance(body, dict) and bool(body.get("tools"))
        self.record({"method": "POST", "path": self.path, "main": main, "body": body})
        if path.endswith("/count_tokens"):
            self.reply_json(200, {"input_tokens": 10})
            return
        if not path.endswith("/v1/messages"):
            self.reply_json(200, {})
            return
        with LOCK:
            Handler.serial += 1
            serial = Handler.serial
        turn = next_turn(self.server.script_path, body) if main else {"text": "ok"}
        if "error" in turn:
            self.reply_json(int(turn["error"]), {"type": "error", "error": {
                "type": "invalid_request_error", "message": turn.get("message", "scripted error")}})
            return
        if "bash_from" in turn:
            turn = command_named(turn, body)
        content, stop = content_for(turn, serial)
        model = (body or {}).get("model", "claude-sonnet-4-5")
        usage = {"input_tokens": 10, "output_tokens": 5,
                 "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}
        message = {"id": "msg_%04d" % serial, "type": "message", "role": "assistant",
                   "model": model, "stop_reason": stop, "stop_sequence": None, "usage": usage}
        if not (body or {}).get("stream"):
            self.reply_json(200, dict(message, content=content))
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        out = [sse("message_start", {"type": "message_start",
                                     "message": dict(message, content=[], stop_reason=None)})]
        for i, block in enumerate(content):
            if block["type"] == "text":
                out.append(sse("content_block_start", {"type": "content_block_start", "index": i,
                                                       "content_block": {"type": "text", "text": ""}}))
                out.append(sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                                       "delta": {"type": "text_delta", "text": block["text"]}}))
            elif block["type"] == "thinking":
                out.append(sse("content_block_start", {"type": "content_block_start", "index": i,
                                                       "content_block": {"type": "thinking", "thinking": "",
                                                                         "signature": ""}}))
                out.append(sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                                       "delta": {"type": "thinking_delta",
                                                                 "thinking": block["thinking"]}}))
                out.append(sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                                       "delta": {"type": "signature_delta",
                                                                 "signature": block["signature"]}}))
            else:
                start = dict(block, input={})
                out.append(sse("content_block_start", {"type": "content_block_start", "index": i,
                                                       "content_block": start}))
                out.append(sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                                       "delta": {"type": "input_json_delta",
                                                                 "partial_json": json.dumps(block["input"])}}))
            out.append(sse("content_block_stop", {"type": "content_block_stop", "index": i}))
        out.append(sse("message_delta", {"type": "message_delta",
                                         "delta": {"stop_reason": stop, "stop_sequence": None},
                                         "usage": {"output_tokens": 5}}))
        out.append(sse("message_stop", {"type": "message_stop"}))
        self.wfile.write(b"".join(out))
        self.wfile.flush()
        self.close_connection = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--port-file", required=True)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.script_path = args.script
    server.record_path = args.record
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
