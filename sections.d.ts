/**
 * What sections exist and how large they are, and a create that never joins
 * an existing section. Names are those `new SharedMemory` takes.
 *
 * Every function checks its arguments before any system call: a TypeError for
 * a name that is not a string (`ERR_INVALID_ARG_TYPE`) or is empty or holds a
 * NUL (`ERR_INVALID_ARG_VALUE`), or a length that is not a number; a RangeError
 * (`ERR_OUT_OF_RANGE`) for a length that is not an integer from 1 to
 * 4294967295. A failure of the system carries the system error's code.
 */
import { SharedMemory } from './index.js';

export type { SharedMemoryError, SystemErrorCode } from './index.js';

/** A section as the system keeps it. */
export interface SectionInfo {
  /** The name that opens it. */
  name: string;
  /**
   * Its size in bytes: the file's on Linux, the section's maximum size on
   * Windows (not rounded to pages).
   */
  size: number;
}

/** The section `name`, or `undefined` when no section has that name. */
export declare function stat(name: string): SectionInfo | undefined;

/**
 * Creates the section `name` of `length` bytes and maps it, as
 * `new SharedMemory(name, length, true)` does, but only when no section has
 * the name: otherwise throws a SharedMemoryError with code `'EEXIST'` and
 * leaves that section as it was. Of any number of processes creating one name
 * at once, exactly one succeeds.
 */
export declare function create(name: string, length: number): SharedMemory;

/**
 * The sections this process could open by name, sorted by name: on Linux the
 * regular files of /dev/shm that it may read and write, on Windows the
 * section objects of its session's namespace and of `Global\`.
 */
export declare function list(): SectionInfo[];
