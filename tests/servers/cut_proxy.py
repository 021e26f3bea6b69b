"""What the cutting TLS proxies share: one client accepted over TLS on a free
loopback port (printed on a line), its server reached over TLS on loopback,
and the non-blocking reads and writes between them."""
import select
import socket
import ssl
import threading


def receive(sock):
    """What the socket has now; None once it is closed."""
    out = b""
    while True:
        try:
            data = sock.recv(65536)
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            return out
        if not data:
            return out or None
        out += data


def send(sock, data):
    view = memoryview(data)
    while view:
        try:
            view = view[sock.send(view):]
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            select.select([sock], [sock], [], 1)


def connect_pair(cert, key, ca, port):
    """The client (served with CERT and KEY) and the server on loopback PORT
    (trusting CA), both non-blocking."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    server_side = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_side.load_cert_chain(cert, key)
    conn, _ = listener.accept()
    client = server_side.wrap_socket(conn, server_side=True)
    upstream = ssl.create_default_context(cafile=ca).wrap_socket(
        socket.create_connection(("127.0.0.1", int(port))), server_hostname="localhost")
    for s in (client, upstream):
        s.setblocking(False)
    return client, upstream


def listen(backlog=16):
    """A listener on a free loopback port."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(backlog)
    return listener


def serve_each(listener, serve):
    """Hands every connection LISTENER accepts to SERVE, on a thread of its
    own, until the listener is closed."""
    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
