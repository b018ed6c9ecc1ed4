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
   * @throws {Error} "needs mapName, mapSize, create", "argument N needs to be a
   *   valid ...", or "[SharedMemory] could not open|could not map: "<name>"
   *   (ERROR: <system text>)".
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
}
