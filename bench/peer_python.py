"""Python's multiprocessing.shared_memory doing what the benchmark asks of
vesnara: create (then close and unlink) or attach (then close) a section.
Usage: peer_python.py create|attach PREFIX SIZE COUNT ROUNDS [touch]
With touch, each created section's first byte is written before it goes.
Prints {"perOp": [ns, ...]}, one figure per round after a warm-up round."""
import json
import sys
import time
from multiprocessing import shared_memory


def main():
    mode, prefix, size, count, rounds = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
    touch = sys.argv[6:7] == ["touch"]
    samples = []
    keeper = None
    if mode == "attach":
        keeper = shared_memory.SharedMemory(prefix, create=True, size=size)
    for round_ in range(-1, rounds):
        start = time.perf_counter_ns()
        if mode == "create":
            for i in range(count):
                memory = shared_memory.SharedMemory(f"{prefix}_{i}", create=True, size=size)
                if touch:
                    memory.buf[0] = 1
                memory.close()
                memory.unlink()
        else:
            for _ in range(count):
                memory = shared_memory.SharedMemory(prefix)
                memory.close()
        if round_ >= 0:
            samples.append((time.perf_counter_ns() - start) / count)
    if keeper is not None:
        keeper.close()
        keeper.unlink()
    print(json.dumps({"perOp": samples}))


main()
