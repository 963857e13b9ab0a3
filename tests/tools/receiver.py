#!/usr/bin/env python3
"""A small HTTP receiver on 127.0.0.1 for otrace-report's tests.

Listens on a port the system picks, writes it to PORT_FILE once it listens,
and writes one JSON line per request to LOG (method, path, headers, body),
answering each request with the next status of --answers (the last one
repeats; 200 when none is given). A 429 carries "Retry-After: 60". It ends
on SIGTERM, or by itself after --lifetime seconds.

Usage: receiver.py PORT_FILE LOG [--answers 500,200] [--lifetime 120]
"""
import argparse
import http.server
import json
import os
import signal
import sys
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port_file")
    parser.add_argument("log")
    parser.add_argument("--answers", default="200")
    parser.add_argument("--lifetime", type=float, default=120.0)
    options = parser.parse_args()
    answers = [int(a) for a in options.answers.split(",")]
    lock = threading.Lock()
    log = open(options.log, "a", encoding="utf-8")
    count = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # The answer's head and body go in two writes: without this, the
        # second waits for the client's delayed acknowledgement (40 ms).
        disable_nagle_algorithm = True

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            with lock:
                status = answers[min(count[0], len(answers) - 1)]
                count[0] += 1
                record = {
                    "method": "POST",
                    "path": self.path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": body.decode("utf-8", "replace"),
                    "status": status,
                }
                log.write(json.dumps(record) + "\n")
                log.flush()
            reply = json.dumps({"id": "0" * 32} if status < 300 else {"detail": "answered %d by the test" % status})
            reply = reply.encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            if status == 429:
                self.send_header("Retry-After", "60")
            self.end_headers()
            self.wfile.write(reply)

        def do_GET(self):
            self.do_POST()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    timer = threading.Timer(options.lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    temporary = options.port_file + ".new"
    with open(temporary, "w", encoding="utf-8") as port_file:
        port_file.write("%d\n" % server.server_address[1])
    os.rename(temporary, options.port_file)
    server.serve_forever()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
