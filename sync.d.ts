/**
 * Waiting and waking across threads, workers and processes on one element of
 * an Int32Array over a SharedMemory buffer. An element is the same wherever its
 * section is mapped: views at other addresses, of other lengths, in other
 * processes, and on Linux plain `futex` calls of other programs all meet.
 *
 * Every function throws before any system call: a TypeError for an argument
 * that is not an Int32Array, an Int32Array not over a SharedMemory buffer, a
 * buffer already let go of, or an index, value, timeout or count that is not
 * a number; a RangeError for an index that is not an integer inside the array.
 * Each is a SharedMemoryError with Node's code for it, and so is a later
 * failure of the system, with the system error's code.
 */
export type { SharedMemoryError, SystemError, SystemErrorCode } from './index.js';

/** What a wait ended with; `'ok'` may also come from a spurious wake-up. */
export type WaitResult = 'ok' | 'not-equal' | 'timed-out';

export interface WaitAsyncOptions {
  /**
   * `false`: this pending wait does not keep the process alive (as a timer's
   * `unref()`). Default `true`.
   */
  ref?: boolean;
}

/**
 * Blocks the calling thread while `array[index] === value`, until a notify on
 * that element or `timeout` milliseconds (default Infinity; NaN counts as
 * Infinity, a negative number as 0).
 */
export declare function wait(array: Int32Array, index: number, value: number, timeout?: number): WaitResult;

/**
 * As `wait`, without blocking: the promise settles on the event loop. It is
 * rejected if the buffer is let go of (`[Symbol.dispose]()`) while waiting.
 */
export declare function waitAsync(array: Int32Array, index: number, value: number, timeout?: number,
  options?: WaitAsyncOptions): Promise<WaitResult>;

/**
 * Wakes up to `count` waiters on the element (default Infinity) and returns
 * how many it woke.
 */
export declare function notify(array: Int32Array, index: number, count?: number): number;
