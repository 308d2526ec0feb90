"""Benchmark package download: throughput against `curl -o` from the same loopback server.

A server process on 127.0.0.1 (the tests' loopback server) serves a generated 512 MiB
package, honouring Range. The benchmark downloads it with `curl -o`, with
`_stream_download`, and with `_stream_download` checking the package's SHA-256 while it
arrives (as an install does when the service declares the hash), in turn; it checks each
download's SHA-256 and prints the best throughput of each, the ratio of the plain download
to curl (target >= 0.80), the ratio of the checked download to the plain one (target >=
0.90) and the downloader's peak memory growth (target: a few 1 MiB chunks). Only one
512 MiB file exists at a time; all are deleted. The clients share the machine with the
server, so a busy machine lowers the figures.

With ``--install`` it then installs a real package of about the same size end to end with
``download_benchmark_package`` (service answer, download, unpack into the store), once with
an answer that declares the package's SHA-256 and once with one that does not, in turn, and
prints the install throughput of each and their ratio (target >= 0.90).

    .venv/bin/python benchmarks/bench_package_download.py [--mib 512] [--rounds 3] [--install]
"""

from __future__ import annotations

import argparse
import hashlib
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))

MIB = 1 << 20


BLOCKS = 7  # distinct 1 MiB blocks, so a misplaced range shows in the digest


def chunk(i: int, blocks: list[bytes]) -> bytes:
    return blocks[i % BLOCKS]


def serve(mib: int) -> None:
    """Child process: serve the package until stdin closes."""
    import re

    from loopback import LoopbackServer, Response

    # Prebuilt blocks keep the server's own work to a socket write per MiB.
    block = [os.urandom(MIB) for _ in range(BLOCKS)]
    size = mib * MIB

    def body(start: int):
        first, offset = divmod(start, MIB)
        yield chunk(first, block)[offset:] if offset else chunk(first, block)
        for i in range(first + 1, mib):
            yield chunk(i, block)

    def handler(request):
        headers = {k.lower(): v for k, v in request.headers.items()}
        match = re.fullmatch(r"bytes=(\d+)-", headers.get("range", ""))
        if match and int(match.group(1)) < size:
            start = int(match.group(1))
            return Response(
                206,
                body(start),
                {
                    "Content-Length": str(size - start),
                    "Content-Range": f"bytes {start}-{size - 1}/{size}",
                },
            )
        if request.path == "/digest":
            digest = hashlib.sha256()
            for part in body(0):
                digest.update(part)
            return Response(200, digest.hexdigest().encode())
        return Response(200, body(0), {"Content-Length": str(size)})

    with LoopbackServer(handler) as srv:
        print(srv.url, flush=True)
        sys.stdin.read()


def serve_package(path: str) -> None:
    """Child process: the service's address answer and the package file, until stdin closes.

    The answer declares the package's size and SHA-256 to a client whose access key is
    "with-sha256", and only its size to any other."""
    import json
    import re

    from loopback import LoopbackServer, Response

    size = os.path.getsize(path)
    sha256 = file_digest(Path(path))

    def body(start: int):
        with open(path, "rb") as f:
            f.seek(start)
            while block := f.read(MIB):
                yield block

    def handler(request):
        headers = {k.lower(): v for k, v in request.headers.items()}
        if request.path.endswith("/backtest-data/benchmark-data"):
            answer = {"download_url": url + "/pkg.zip", "size": size}
            if headers.get("x-api-key") == "with-sha256":
                answer["sha256"] = sha256
            return Response(200, json.dumps({"data": answer}).encode())
        match = re.fullmatch(r"bytes=(\d+)-", headers.get("range", ""))
        start = int(match.group(1)) if match and int(match.group(1)) < size else 0
        reply = {"Content-Length": str(size - start), "ETag": f'"{sha256}"'}
        if start:
            reply["Content-Range"] = f"bytes {start}-{size - 1}/{size}"
        return Response(206 if start else 200, body(start), reply)

    with LoopbackServer(handler) as srv:
        url = srv.url
        print(url, flush=True)
        sys.stdin.read()


def bench_install(mib: int, rounds: int) -> None:
    """Install a real package end to end, with and without the declared SHA-256."""
    from bench_package_install import build_package

    from orvanta._http import HttpClient
    from orvanta.backtest._pkg import download_benchmark_package

    workdir = Path(tempfile.mkdtemp(prefix="bench-install-"))
    try:
        archive = build_package(workdir, mib)
        size = archive.stat().st_size
        server = subprocess.Popen(
            [sys.executable, __file__, "--serve-file", str(archive)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            url = server.stdout.readline().strip()
            times: dict[str, list[float]] = {"with sha256": [], "without sha256": []}

            def install(name: str, key: str) -> None:
                store = workdir / "root" / "store"
                with HttpClient(url, key, "secret", timeout=60) as http:
                    start = time.perf_counter()
                    download_benchmark_package(http, store)
                    times[name].append(time.perf_counter() - start)
                shutil.rmtree(workdir / "root")

            for round_no in range(rounds):
                order = [("with sha256", "with-sha256"), ("without sha256", "plain")]
                for name, key in order if round_no % 2 == 0 else order[::-1]:
                    time.sleep(1.0)
                    install(name, key)
        finally:
            server.stdin.close()
            server.wait(timeout=10)
        print(f"install: {size / MIB:.0f} MiB package, {rounds} rounds")
        best = {name: size / min(ts) / MIB for name, ts in times.items()}
        median = {name: size / statistics.median(ts) / MIB for name, ts in times.items()}
        for name, ts in times.items():
            runs = ", ".join(f"{size / t / MIB:.0f}" for t in ts)
            print(
                f"  {name:<20} best {best[name]:5.0f} MiB/s, median {median[name]:5.0f} MiB/s"
                f"   (runs: {runs})"
            )
        print(
            f"  ratio with / without sha256: best "
            f"{best['with sha256'] / best['without sha256']:.2f}, median "
            f"{median['with sha256'] / median['without sha256']:.2f} (target >= 0.90)"
        )
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def file_digest(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(4 * MIB):
            digest.update(block)
    return digest.hexdigest()


def cpu_seconds() -> float:
    """User and system time of this process and its finished children (curl)."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def reset_peak_rss() -> None:
    Path("/proc/self/clear_refs").write_text("5")


def peak_rss() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM")


def current_rss() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--install", action="store_true")
    parser.add_argument("--serve", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--serve-file", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.serve)
        return
    if args.serve_file:
        serve_package(args.serve_file)
        return

    import httpx

    from orvanta.backtest import _pkg

    curl = shutil.which("curl")
    size = args.mib * MIB
    server = subprocess.Popen(
        [sys.executable, __file__, "--serve", str(args.mib)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    workdir = Path(tempfile.mkdtemp(prefix="bench-pkg-"))
    try:
        url = server.stdout.readline().strip() + "/pkg.zip"
        expected = httpx.get(url.replace("/pkg.zip", "/digest"), timeout=120).text
        dest = workdir / "benchmark.part"

        def run_curl() -> float:
            start = time.perf_counter()
            subprocess.run([curl, "-s", "-f", "-o", str(dest), url], check=True)
            return time.perf_counter() - start

        def run_plain_httpx() -> float:
            start = time.perf_counter()
            with httpx.stream("GET", url, timeout=300) as response, open(dest, "wb") as f:
                for part in response.iter_raw(MIB):
                    f.write(part)
            return time.perf_counter() - start

        def run_pkg(sha256: str | None = None) -> float:
            start = time.perf_counter()
            _pkg._stream_download(url, dest, sha256=sha256)
            return time.perf_counter() - start

        def discard() -> None:
            dest.unlink()
            dest.with_name(dest.name + ".json").unlink(missing_ok=True)

        baseline_name = "curl -o" if curl else "plain httpx loop (curl not found)"
        baseline = run_curl if curl else run_plain_httpx
        checked = "with sha256 check"
        times: dict[str, list[float]] = {baseline_name: [], "_stream_download": [], checked: []}
        cpu: dict[str, list[float]] = {name: [] for name in times}
        growth: list[int] = []

        def measure_baseline() -> None:
            before = cpu_seconds()
            times[baseline_name].append(baseline())
            cpu[baseline_name].append(cpu_seconds() - before)
            assert dest.stat().st_size == size
            dest.unlink()

        def measure_pkg(name: str = "_stream_download", sha256: str | None = None) -> None:
            rss_before = current_rss()
            reset_peak_rss()
            before = cpu_seconds()
            times[name].append(run_pkg(sha256))
            cpu[name].append(cpu_seconds() - before)
            growth.append(peak_rss() - rss_before)
            assert file_digest(dest) == expected, "downloaded file differs from the package"
            discard()

        def measure_checked() -> None:
            measure_pkg(checked, expected)

        for round_no in range(args.rounds):
            # Rotate who goes first and let freed page cache settle, so no client always
            # meets the memory state another one left behind.
            order = [measure_baseline, measure_pkg, measure_checked]
            shift = round_no % len(order)
            for measure in order[shift:] + order[:shift]:
                time.sleep(1.0)
                measure()

        load = " ".join(f"{x:.1f}" for x in os.getloadavg())
        print(f"package: {args.mib} MiB from {url}, {args.rounds} rounds, best of each")
        print(f"  load average {load} on {os.cpu_count()} CPUs (the server needs one)")
        best = {name: size / min(ts) / MIB for name, ts in times.items()}
        median = {name: size / statistics.median(ts) / MIB for name, ts in times.items()}
        for name in times:
            runs = ", ".join(f"{size / t / MIB:.0f}" for t in times[name])
            print(
                f"  {name:<20} best {best[name]:5.0f} MiB/s, median {median[name]:5.0f} MiB/s"
                f"   (runs: {runs})"
            )
        for name in times:
            print(f"  {name:<20} CPU {statistics.median(cpu[name]):.2f} s per download (median)")
        ratio = best["_stream_download"] / best[baseline_name]
        ratio_median = median["_stream_download"] / median[baseline_name]
        print(
            f"  ratio _stream_download / {baseline_name}: best {ratio:.2f}, "
            f"median {ratio_median:.2f} (target >= 0.80)"
        )
        print(
            f"  ratio {checked} / _stream_download: best "
            f"{best[checked] / best['_stream_download']:.2f}, median "
            f"{median[checked] / median['_stream_download']:.2f} (target >= 0.90)"
        )
        print(
            f"  peak memory growth during _stream_download: "
            f"{max(growth) / MIB:.1f} MiB (chunk {_pkg._DOWNLOAD_CHUNK_SIZE / MIB:.0f} MiB)"
        )
    finally:
        server.stdin.close()
        server.wait(timeout=10)
        shutil.rmtree(workdir, ignore_errors=True)
    if args.install:
        bench_install(args.mib, args.rounds)


if __name__ == "__main__":
    main()
