// Older TypeScript libraries, and a `lib` without esnext.disposable, lack the
// symbol and the type `using` needs; these declare them as the newer ones do.
declare global {
  interface SymbolConstructor {
    readonly dispose: unique symbol;
  }
  interface Disposable {
    [Symbol.dispose](): void;
  }
}

/**
 * The POSIX name of a system error, as Node names its own ("ENOENT" for a name
 * that does not exist, "EACCES", "EINVAL"...), on Windows too; "UNKNOWN" for
 * a Windows error without one.
 */
export type SystemErrorCode =
  | 'ENOENT' | 'EACCES' | 'EEXIST' | 'EINVAL' | 'ENAMETOOLONG' | 'EBUSY' | 'ENOSPC' | 'ENOMEM'
  | 'EMFILE' | 'EAGAIN' | 'ETIMEDOUT' | 'ELOOP' | 'EPERM' | 'UNKNOWN' | (string & {});

/**
 * A system failure, as Node describes its own: `code` its POSIX name, `errno`
 * Node's number for that name on this system (`util.getSystemErrorName(errno)`
 * gives `code` back), `syscall` the call that failed (`shm_open`, `mmap`,
 * `munmap`, `close` on Linux; `CreateFileMappingA`, `OpenFileMappingA`,
 * `MapViewOfFile`, `UnmapViewOfFile`, `CloseHandle` on Windows). The message
 * reads "<code>: <system text>, <syscall>".
 */
export interface SystemError extends Error {
  code: SystemErrorCode;
  errno: number;
  syscall: string;
}

/**
 * What vesnara and vesnara/sync throw or reject with. SharedMemory's errors
 * have no `code`: a system failure is their `cause`, a wrong argument has
 * none. vesnara/sync's carry a code themselves: a system failure the system
 * error's POSIX name, a wrong argument Node's own code (`ERR_INVALID_ARG_TYPE`,
 * `ERR_INVALID_ARG_VALUE`, `ERR_OUT_OF_RANGE`); a wait whose buffer was let go
 * of has no code.
 */
export interface SharedMemoryError extends Error {
  code?: SystemErrorCode | 'ERR_INVALID_ARG_TYPE' | 'ERR_INVALID_ARG_VALUE' | 'ERR_OUT_OF_RANGE';
  cause?: SystemError;
}

/**
 * A named shared-memory section of the operating system, mapped into this
 * process. `buffer` is the mapped view itself: typed arrays over it read and
 * write the section directly, and every process that maps the same name sees
 * the same bytes.
 */
export declare class SharedMemory {
  /**
   * Creates (`create` true: or opens, when the name exists) or opens (`create`
   * false) the section `mapName` and maps `mapLength` bytes of it: the integer
   * part of `mapLength`, taken modulo 2^32; 0 when opening maps the whole
   * section behind an empty buffer.
   *
   * @throws {SharedMemoryError} a plain Error with no `code`: "needs mapName,
   *   mapSize, create" or "argument N needs to be a valid ..." (no `cause`), or
   *   "[SharedMemory] could not open|could not map: "<name>" (ERROR: <system
   *   text>)" with the system failure as its `cause`.
   */
  constructor(mapName: string, mapLength: number, create: boolean);

  /** The mapped view. Absent after `close()`. */
  buffer: ArrayBuffer;
  /** `mapName` as passed. Absent after `close()`. */
  name: string;
  /** `mapLength` as passed. Absent after `close()`. */
  length: number;

  /**
   * Removes `buffer`, `name` and `length` and prints "Shared Memory closed ".
   * Nothing is unmapped: views taken from `buffer` earlier keep working until
   * the buffer is collected.
   */
  close(): void;

  /**
   * Lets go of the mapping now, where the runtime has `Symbol.dispose` (Node
   * 18.18 and 20.4 on; `using memory = new SharedMemory(...)` calls it): the
   * buffer is detached, so every typed array over it reads length 0, the view
   * is unmapped and the section closed, and the name goes with its last
   * holder. Prints nothing; later calls do nothing. After `close()` it still
   * lets go of the buffer that the object had. Other objects of the same
   * name keep working.
   */
  [Symbol.dispose](): void;
}
