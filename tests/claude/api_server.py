#!/usr/bin/env python3
"""Stand-in for the messages API that the real Claude Code CLI talks to.

Usage: api_server.py --script FILE --record FILE --port-file FILE

The script is a JSON file: {"turns": [TURN, ...]}.  Each main request (one
that offers tools) takes the next turn; when the turns are used up it gets
the text "done".  A TURN is one of
    {"text": "..."}                        an assistant text, end of turn
    {"bash": "command"}                    a Bash tool_use of that command
    {"tool": "Name", "input": {...}}       a tool_use of any other tool
The script file is read again on every request, so a test may append turns
between runs; a count of turns taken is kept in FILE.taken beside it.

Side requests (no tools: titles, summaries, quota probes) get a short text
and take no turn.  Every request is appended to the record file as one JSON
line: {"path": ..., "main": bool, "body": <request JSON>}.

The chosen port is written to the port file once the socket listens.
"""
import argparse
import json
import os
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


def next_turn(script):
    taken_path = script + ".taken"
    with LOCK:
        try:
            with open(taken_path, encoding="ascii") as f:
                taken = int(f.read().strip() or "0")
        except (OSError, ValueError):
            taken = 0
        turns = load_turns(script)
        if taken >= len(turns):
            return {"text": "done"}
        with open(taken_path, "w", encoding="ascii") as f:
            f.write(str(taken + 1))
        return turns[taken]


def content_for(turn, serial):
    if "bash" in turn:
        turn = {"tool": "Bash", "input": {"command": turn["bash"], "description": "scripted step"}}
    if "tool" in turn:
        block = {"type": "tool_use", "id": "toolu_%04d" % serial, "name": turn["tool"],
                 "input": turn.get("input", {})}
        return [block], "tool_use"
    return [{"type": "text", "text": turn.get("text", "")}], "end_turn"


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
        turn = next_turn(self.server.script_path) if main else {"text": "ok"}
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
