"""Opens a section that Node created, reads its greeting and answers.

Run by examples/node-to-python.js: python3 examples/peer.py <name>
"""
import sys
from multiprocessing import resource_tracker, shared_memory

shm = shared_memory.SharedMemory(sys.argv[1])
# Python would otherwise remove the section at exit; it belongs to Node here.
resource_tracker.unregister(shm._name, "shared_memory")
greeting = bytes(shm.buf[:64]).split(b"\0")[0].decode()
print(f"python read: {greeting}")
answer = b"hello from python\0"
shm.buf[64:64 + len(answer)] = answer
shm.close()
