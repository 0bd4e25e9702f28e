"""velmora.process: run, open, Process and PipeStream."""

import errno
import hashlib
import os
import random
import signal
import subprocess
import sys

import pytest

import velmora
from velmora_testsupport import child_pids, open_fds, reaped, sends_that_left_their_buffer_held
from velmora import process

SLEEPER = ["sh", "-c", "echo $$; exec sleep 30"]  # prints its pid, then waits


@pytest.mark.parametrize("kwargs, code, out, err", [
    (dict(args=["sh", "-c", "echo out; echo err >&2"], capture_output=True), 0, b"out\n",
     b"err\n"),
    (dict(args=["sh", "-c", "exit 3"]), 3, None, None),
    (dict(args=["cat"], input=b"fed in", capture_output=True), 0, b"fed in", b""),
    (dict(args=["cat"], input=bytearray(300_000), capture_output=True), 0, bytes(300_000),
     b""),
    (dict(args=["true"], input=b"x" * 1_000_000), 0, None, None),  # stdin never read
    (dict(args=["sh", "-c", "kill -TERM $$"]), -signal.SIGTERM, None, None),
    (dict(args=["sh", "-c", 'printf "%s" "$VELMORA_T"; pwd'], capture_output=True,
          env={"VELMORA_T": "from env", "PATH": os.environ["PATH"]}, cwd="/"), 0,
     b"from env/\n", b""),
])
@pytest.mark.velmora
async def test_run(kwargs, code, out, err):
    done = await process.run(**kwargs)
    assert isinstance(done, subprocess.CompletedProcess)
    assert (done.returncode, done.stdout, done.stderr) == (code, out, err)
    assert done.args == kwargs["args"]


@pytest.mark.velmora
async def test_run_check_raises_called_process_error():
    with pytest.raises(subprocess.CalledProcessError) as info:
        await process.run(["sh", "-c", "echo partial; exit 7"], capture_output=True,
                          check=True)
    e = info.value
    assert (e.returncode, e.stdout, e.stderr) == (7, b"partial\n", b"")


@pytest.mark.velmora
async def test_run_timeout_kills_and_reaps_before_raising():
    with pytest.raises(process.TimeoutExpired) as info:
        await process.run(SLEEPER, capture_output=True, timeout=0.3)
    pid = int(info.value.output)
    assert reaped(pid)  # already, when the exception arrives
    e = info.value
    assert isinstance(e, TimeoutError) and isinstance(e, subprocess.TimeoutExpired)
    assert e.timeout == 0.3 and e.cmd == SLEEPER


@pytest.mark.velmora
async def test_run_cancelled_kills_and_reaps_before_the_cancellation_propagates(tmp_path):
    pidfile = tmp_path / "pid"

    async def victim():
        try:
            await process.run(["sh", "-c", f"echo $$ > {pidfile}; exec sleep 30"])
        except velmora.CancelledError:
            return reaped(int(pidfile.read_text()))

    task = velmora.spawn(victim())
    while not pidfile.exists() or not pidfile.read_text().strip():
        await velmora.sleep(0.005)
    task.cancel()
    assert await task is True


@pytest.mark.velmora
async def test_an_outer_timeout_during_run_reaps_too():
    before = child_pids()
    with pytest.raises(TimeoutError):
        async with velmora.timeout(0.2):
            await process.run(SLEEPER, capture_output=True)
    assert child_pids() - before == set()


@pytest.mark.velmora
async def test_pipes_in_both_directions_keep_every_byte():
    """Megabytes through `cat` in chunks of random sizes, written and read by
    two tasks at once (the pipes fill up both ways); checked by digest."""
    size = 4 * 1024 * 1024
    rng = random.Random(12)
    payload = rng.randbytes(size)

    async with await process.open(["cat"], stdin=process.PIPE,
                                  stdout=process.PIPE) as proc:
        assert isinstance(proc.stdout, process.PipeStream) and proc.stderr is None

        async def feed():
            sent = 0
            while sent < size:
                step = rng.choice((1, 500, 65536, 300_000))
                await proc.stdin.send_all(memoryview(payload)[sent:sent + step])
                sent += step
            proc.stdin.close()

        async def drain():
            digest, got = hashlib.sha256(), 0
            while data := await proc.stdout.recv(rng.choice((1000, 65536))):
                digest.update(data)
                got += len(data)
            return digest.hexdigest(), got

        async with velmora.timeout(60):
            _, (digest, got) = await velmora.gather(feed(), drain())
    assert (digest, got, proc.returncode) == (hashlib.sha256(payload).hexdigest(), size, 0)


@pytest.mark.velmora
async def test_stderr_to_stdout_and_devnull():
    async with await process.open(["sh", "-c", "echo a; echo b >&2; cat"],
                                  stdin=process.DEVNULL, stdout=process.PIPE,
                                  stderr=process.STDOUT) as proc:
        out = b""
        while data := await proc.stdout.recv(100, timeout=10):
            out += data
    assert (out, proc.returncode) == (b"a\nb\n", 0)


@pytest.mark.velmora
async def test_async_with_cancelled_kills_and_reaps():
    async def victim(started):
        async with await process.open(SLEEPER, stdout=process.PIPE) as proc:
            started.append(proc)
            await velmora.sleep(30)

    started = []
    task = velmora.spawn(victim(started))
    while not started:
        await velmora.sleep(0.005)
    task.cancel()
    with pytest.raises(velmora.CancelledError):
        await task
    proc = started[0]
    assert (proc.returncode, reaped(proc.pid), proc.stdout._closed) == (-signal.SIGKILL, True, True)


@pytest.mark.velmora
async def test_signals_and_several_waiters():
    proc = await process.open(["sleep", "30"])
    waiters = [velmora.spawn(proc.wait()) for _ in range(8)]
    await velmora.sleep(0.01)
    proc.terminate()
    codes = [await w for w in waiters]
    proc.kill()  # reaped already: nothing happens
    proc.send_signal(signal.SIGTERM)
    again = await proc.wait()
    assert codes == [-signal.SIGTERM] * 8
    assert again == proc.returncode == -signal.SIGTERM


def test_a_process_opened_in_an_earlier_run_can_be_waited_for():
    async def first():
        return await process.open(["sleep", "0.2"])

    proc = velmora.run(first())

    async def second():
        return await proc.wait()

    assert velmora.run(second()) == 0
    assert reaped(proc.pid)


@pytest.mark.velmora
async def test_a_buffer_is_free_again_when_a_pipe_send_all_returns():
    """As for streams (test_net): once PipeStream.send_all of a bytearray
    that waited for room returns, no view of ours holds the array."""
    size = 1 << 18
    async with await process.open(["cat"], stdin=process.PIPE,
                                  stdout=process.PIPE) as proc:
        async def drain():
            got = 0
            while got < size:
                got += len(await proc.stdout.recv(65536))

        held = await sends_that_left_their_buffer_held(proc.stdin.send_all, drain, size, 40)
        proc.stdin.close()
        await proc.wait()
    assert held == 0


def test_no_sigchld_handler_and_no_thread_per_child():
    count = 50

    def thread_count():
        return len(os.listdir("/proc/self/task"))

    async def main():
        # main may start before the run has started its last worker (with
        # many cores, a dozen more threads): count from a settled pool.
        threads = thread_count()
        for _ in range(100):
            await velmora.sleep(0.02)
            threads, before = thread_count(), threads
            if threads == before:
                break
        procs = [await process.open(["sleep", "30"]) for _ in range(count)]
        waiting = [velmora.spawn(p.wait()) for p in procs]
        await velmora.sleep(0.05)
        during = thread_count()
        for p in procs:
            p.kill()
        codes = [await w for w in waiting]
        return during - threads, codes

    grew, codes = velmora.run(main())
    assert grew < count // 10
    assert codes == [-signal.SIGKILL] * count
    assert signal.getsignal(signal.SIGCHLD) == signal.SIG_DFL


@pytest.mark.velmora
async def test_two_hundred_children_half_cancelled_all_reaped():
    """200 children started at once by 200 tasks (run and open alike); half
    the tasks are cancelled while their child runs. Every child is reaped
    by the time its task has finished, no descriptor is left open, and the
    other half complete with their exit status."""
    count = 200

    async def quick(i):
        if i % 4 == 0:
            done = await process.run(["sh", "-c", f"exit {i % 7}"], capture_output=True)
            return done.returncode
        async with await process.open(["sh", "-c", f"exit {i % 7}"],
                                      stdout=process.PIPE) as proc:
            pass
        return proc.returncode

    async def slow(i, pids):
        if i % 4 == 1:
            await process.run(["sleep", "30"], capture_output=True)
        else:
            async with await process.open(["sleep", "30"], stdin=process.PIPE) as proc:
                pids.append(proc.pid)
                await proc.wait()

    fds = open_fds()
    before = child_pids()
    pids = []
    async with velmora.timeout(120):
        tasks = [velmora.spawn(quick(i) if i % 2 == 0 else slow(i, pids))
                 for i in range(count)]
        # Wait until every slow child exists, then cancel its task.
        while len(child_pids() - before) < count // 2 or len(pids) < count // 4:
            await velmora.sleep(0.01)
        for i in range(1, count, 2):
            tasks[i].cancel()
        results = []
        for i, t in enumerate(tasks):
            if i % 2:
                with pytest.raises(velmora.CancelledError):
                    await t
            else:
                results.append(await t)
    left, fds_after = child_pids() - before, open_fds()
    assert results == [i % 7 for i in range(0, count, 2)]
    assert len(pids) == count // 4 and all(reaped(p) for p in pids)
    assert left == set()
    assert fds_after <= fds


@pytest.mark.parametrize("call, exc", [
    (lambda: process.run(["/nonexistent/program"]), FileNotFoundError),
    (lambda: process.run(["true"], input="text"), TypeError),
    (lambda: process.run(["true"], timeout=-1), ValueError),
    (lambda: process.run(["true"], timeout="1"), TypeError),
    (lambda: process.run(["true"], capture_output=1), TypeError),
    (lambda: process.open(["true"], stdout=12345), OSError),  # not an open descriptor
    (lambda: process.open(["true"], cwd="/nonexistent"), FileNotFoundError),
])
@pytest.mark.velmora
async def test_bad_input_starts_nothing_and_opens_nothing(call, exc):
    fds, children = open_fds(), child_pids()
    with pytest.raises(exc):
        await call()
    assert (open_fds() <= fds, child_pids() - children) == (True, set())


@pytest.mark.velmora
async def test_pipe_stream_errors():
    async with await process.open(["cat"], stdin=process.PIPE,
                                  stdout=process.PIPE) as proc:
        with pytest.raises(ValueError):
            await proc.stdout.recv(-1)
        with pytest.raises(TypeError):
            await proc.stdin.send_all("text")
        assert await proc.stdout.recv(0) == b""
        with pytest.raises(TimeoutError):
            await proc.stdout.recv(10, timeout=0.05)
        proc.stdin.close()
        assert await proc.stdout.recv(10, timeout=10) == b""
        with pytest.raises(OSError) as info:
            await proc.stdin.send_all(b"x")
        assert info.value.errno == errno.EBADF
    with pytest.raises(OSError):
        await proc.stdout.recv(10)
    # The child has gone: writing to its stdin is a broken pipe.
    async with await process.open(["true"], stdin=process.PIPE) as proc:
        await proc.wait()
        with pytest.raises(BrokenPipeError):
            await proc.stdin.send_all(b"x" * 100_000)


@pytest.mark.velmora
async def test_a_kernel_without_pidfds_gets_a_clear_error_before_any_child(monkeypatch):
    def no_pidfds(pid, flags=0):
        raise OSError(errno.ENOSYS, "Function not implemented")

    def no_popen(*args, **kwargs):
        raise AssertionError("a child was started")

    monkeypatch.setattr(os, "pidfd_open", no_pidfds)
    monkeypatch.setattr(process, "_pidfds_work", False)
    monkeypatch.setattr(subprocess, "Popen", no_popen)

    with pytest.raises(OSError, match="needs pidfds") as info:
        await process.run(["true"])
    assert info.value.errno == errno.ENOSYS


def test_the_stubs_name_every_public_name():
    """process.py and net.py carry their own annotations (py.typed): every
    public name is annotated."""
    import inspect

    from velmora import net
    for module in (process, net):
        for name in module.__all__:
            obj = getattr(module, name)
            if inspect.isfunction(obj):
                assert "return" in obj.__annotations__, f"{module.__name__}.{name}"


def test_subprocess_fanout_example():
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples",
                           "subprocess_fanout.py")
    proc = subprocess.run([sys.executable, example, "--jobs", "100", "--parallel", "16"],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "VELMORA_ALLOW_GIL": "1"})
    assert proc.returncode == 0, proc.stderr
    assert "100 children, 16 at a time: every digest matched" in proc.stdout
    assert "killed and reaped" in proc.stdout
    assert "20 cancelled children: every one killed and reaped" in proc.stdout


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q"]))
