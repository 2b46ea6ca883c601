#!/usr/bin/env python3
"""Load and latency clients of bench/auth/run.sh, over HTTP/1.1 keep-alive on loopback.

  clients.py probe PORT SOURCE_IP SECONDS HEADER    sequential GET /v1/auth/; prints "p50_ms p99_ms count codes"
  clients.py flood PORT SOURCE_IP RATE SECONDS HEADER
                                                    RATE requests a second, paced, from 64 connections
                                                    (each waits for its reply, so slow replies need many);
                                                    prints "achieved_rate count codes"
"""
import socket
import sys
import threading
import time


class Conn:
    def __init__(self, port, source):
        self.port, self.source = port, source
        self.sock = None
        self.buf = b""

    def open(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.bind((self.source, 0))
        s.connect(("127.0.0.1", self.port))
        self.sock, self.buf = s, b""

    def get(self, request):
        """Sends one request and reads its reply; gives the status code."""
        if self.sock is None:
            self.open()
        self.sock.sendall(request)
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        code = int(lines[0].split()[1])
        length = 0
        close = False
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            name = name.strip().lower()
            if name == b"content-length":
                length = int(value.strip())
            elif name == b"connection" and value.strip().lower() == b"close":
                close = True
        while len(rest) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            rest += chunk
        self.buf = rest[length:]
        if close:
            self.sock.close()
            self.sock = None
        return code


def request_bytes(header):
    extra = f"{header}\r\n" if header else ""
    return f"GET /v1/auth/ HTTP/1.1\r\nHost: bench\r\n{extra}\r\n".encode()


def probe(port, source, seconds, header):
    req = request_bytes(header)
    conn = Conn(port, source)
    latencies, codes = [], {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.perf_counter()
        code = conn.get(req)
        latencies.append(time.perf_counter() - start)
        codes[code] = codes.get(code, 0) + 1
    latencies.sort()
    p50 = latencies[len(latencies) // 2] * 1000
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] * 1000
    print(f"{p50:.3f} {p99:.3f} {len(latencies)} {codes}")


def flood(port, source, rate, seconds, header):
    req = request_bytes(header)
    threads = 64
    per = rate / threads
    counts, codes, lock = [0] * threads, {}, threading.Lock()
    start = time.monotonic()

    def run(i):
        conn = Conn(port, source)
        n = 0
        while True:
            due = start + n / per
            now = time.monotonic()
            if due - start >= seconds:
                break
            if due > now:
                time.sleep(due - now)
            code = conn.get(req)
            n += 1
            with lock:
                codes[code] = codes.get(code, 0) + 1
        counts[i] = n

    workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    elapsed = time.monotonic() - start
    print(f"{sum(counts) / elapsed:.0f} {sum(counts)} {codes}")


if __name__ == "__main__":
    if sys.argv[1] == "probe":
        probe(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5])
    else:
        flood(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), float(sys.argv[5]), sys.argv[6])
