#!/usr/bin/python3
"""A TLS test server on 127.0.0.1 that offers both HTTP/2 and HTTP/1.1 by ALPN, for
tests of how the client behaves when a server would speak HTTP/2 and misbehaves in ways
only HTTP/2 can (a graceful GOAWAY), or closes an HTTP/1.1 connection between requests.

Usage: h2_test_server.py CERT KEY DOCROOT LOG [--goaway-after-first]
                         [--close-after-first]

Serves GET of DOCROOT/<name> with status 200 and a Content-Length, 404 otherwise.
Writes its port as the first line of standard output. Appends to LOG one line per
connection ("connection <n> <alpn>") and per request ("request <n> <path>").
Stops by itself after 120 seconds, or on SIGTERM.
"""

import os
import signal
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events
import h2.exceptions

LIFETIME_SECONDS = 120

cert, key, docroot, log_path = sys.argv[1:5]
options = set(sys.argv[5:])
log_lock = threading.Lock()


def log(line):
    with log_lock, open(log_path, "a") as f:
        f.write(line + "\n")


def body_of(path):
    name = path.split("?", 1)[0].lstrip("/")
    if not name or "/" in name:
        return None
    try:
        with open(os.path.join(docroot, name), "rb") as f:
            return f.read()
    except OSError:
        return None


def serve_http1(tls, number):
    buffered = b""
    while True:
        while b"\r\n\r\n" not in buffered:
            data = tls.recv(65536)
            if not data:
                return
            buffered += data
        head, buffered = buffered.split(b"\r\n\r\n", 1)
        path = head.split(b"\r\n", 1)[0].split(b" ")[1].decode()
        log("request %d %s" % (number, path))
        body = body_of(path)
        status = b"200 OK" if body is not None else b"404 Not Found"
        body = body if body is not None else b""
        tls.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: " +
                    str(len(body)).encode() + b"\r\n\r\n" + body)
        if "--close-after-first" in options:
            # No "Connection: close": the client learns only from the socket.
            return


def serve_h2(tls, number):
    connection = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    connection.initiate_connection()
    tls.sendall(connection.data_to_send())
    answered = None  # the stream of the first answer, once it is sent
    while True:
        data = tls.recv(65536)
        if not data:
            return
        for event in connection.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                if answered is not None and "--goaway-after-first" in options:
                    # The next request is already on its way over this connection: only
                    # now announce that nothing past the first stream will be processed,
                    # and leave the connection open without answering.
                    connection.close_connection(error_code=0, last_stream_id=answered)
                    tls.sendall(connection.data_to_send())
                    while tls.recv(65536):
                        pass
                    return
                path = dict(event.headers).get(":path", "")
                log("request %d %s" % (number, path))
                body = body_of(path)
                status = "200" if body is not None else "404"
                body = body if body is not None else b""
                connection.send_headers(event.stream_id, [
                    (":status", status), ("content-length", str(len(body)))])
                # Test bodies stay below the initial flow-control window.
                for start in range(0, len(body), 16384):
                    connection.send_data(event.stream_id, body[start:start + 16384])
                connection.end_stream(event.stream_id)
                if answered is None:
                    answered = event.stream_id
        tls.sendall(connection.data_to_send())


def handle(raw, context, number):
    try:
        with context.wrap_socket(raw, server_side=True) as tls:
            protocol = tls.selected_alpn_protocol() or "none"
            log("connection %d %s" % (number, protocol))
            if protocol == "h2":
                serve_h2(tls, number)
            else:
                serve_http1(tls, number)
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
        pass


def main():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Timer(LIFETIME_SECONDS, lambda: os._exit(0)).start()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["h2", "http/1.1"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    number = 0
    while True:
        raw, _ = listener.accept()
        number += 1
        threading.Thread(target=handle, args=(raw, context, number), daemon=True).start()


main()
