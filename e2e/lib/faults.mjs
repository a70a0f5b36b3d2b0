// File-system faults injected into a running service through the preloaded
// library e2e/shim/fs_fault_shim.c: the service reads the control file on
// every intercepted call, so a test switches faults on and off between
// commands by writing or deleting it.
import { existsSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

export const shimPath =
  process.env.SVC_SHIM ?? path.resolve(here, "../../build/release/e2e/shim/libfs_fault_shim.so");

// The errno values the control lines take.
export const EIO = 5;
export const EACCES = 13;
export const EXDEV = 18;

export class FaultControl {
  // file: the control file (absent at first: no faults).
  constructor(file) {
    if (!existsSync(shimPath)) {
      throw new Error(`fault library ${shimPath} not found: build target fs_fault_shim or set SVC_SHIM`);
    }
    this.file = file;
    rmSync(file, { force: true });
  }

  // The environment that preloads the library and names the control file.
  env() {
    return { LD_PRELOAD: shimPath, FAULT_CONTROL: this.file };
  }

  // Replaces the faults with these lines ("fsync_dir 5 /folder",
  // "write_enospc /folder/", "link 13 /folder/", "rename 18 /folder/").
  set(...lines) {
    writeFileSync(this.file, lines.join("\n") + "\n");
  }

  clear() {
    rmSync(this.file, { force: true });
  }
}
