// One sequence of ordinary commands against a service of its own: a fresh
// scratch folder for the images, a fresh cache folder, the binary framing,
// and a CompressProgress subscription that every compression step waits on.
// Steps return what the service answered; the caller checks the files.
import { spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, realpathSync, symlinkSync, utimesSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { connectClient, create, pb, scratchDir, startService, toolsDir } from "./service.mjs";
import { Status, waitFor } from "./tasks.mjs";
import { FaultControl } from "./faults.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const fakeBinDir = path.resolve(here, "../../testdata/codecs/fake_bin");

// A tool folder with the real programs (as symbolic links) except the named
// ones, which run the fake script fake_bin/<script> (see fake_codec for the
// environment that steers it).
export function toolsWithFakes(fakes) {
  const dir = scratchDir("imgsvc-e2e-tools-");
  for (const name of readdirSync(toolsDir)) {
    if (!(name in fakes)) symlinkSync(path.join(toolsDir, name), path.join(dir, name));
  }
  for (const [name, script] of Object.entries(fakes)) {
    copyFileSync(path.join(fakeBinDir, script), path.join(dir, name));
    chmodSync(path.join(dir, name), 0o755);
  }
  return dir;
}

// The first processor this process may run on (Linux): a service run on it
// alone has one compression slot.
export function oneProcessor() {
  const r = spawnSync("taskset", ["-cp", String(process.pid)], { encoding: "utf8" });
  const m = /:\s*(\d+)/.exec(r.stdout ?? "");
  if (r.status !== 0 || !m) throw new Error(`taskset -cp: ${r.error?.message ?? r.stderr}`);
  return m[1];
}

// A tool folder whose named programs wait (fake_bin/wait_gate) until the
// gate is opened, then run the real ones. gate.started() tells how many
// calls reached it.
export function gatedTools(names) {
  const dir = scratchDir("imgsvc-e2e-gate-");
  const tools = toolsWithFakes(Object.fromEntries(names.map((n) => [n, "wait_gate"])));
  return {
    tools,
    env: { FAKE_GATE_DIR: dir, FAKE_GATE_REAL: toolsDir },
    started: () => readdirSync(dir).filter((n) => n.startsWith("started.")).length,
    open: () => writeFileSync(path.join(dir, "open"), ""),
  };
}

export class Scenario {
  // faults: preload the fault library (this.faults switches faults);
  // tools, env, cpus: as for startService; sharing: another scenario whose
  // scratch and cache folders this one uses (a second service process on
  // them); gate: a gatedTools() the row steers (kept as this.gate).
  constructor({ faults = false, tools, env = {}, sharing, cpus, gate } = {}) {
    // Resolved, so that paths match what the kernel reports for a
    // descriptor (the fault library compares against those).
    this.root = sharing?.root ?? realpathSync(scratchDir("imgsvc-e2e-safe-"));
    this.cache = sharing?.cache ?? realpathSync(scratchDir("imgsvc-e2e-cache-"));
    this.faults = faults ? new FaultControl(path.join(this.root, ".faults")) : null;
    this.tools = tools;
    this.cpus = cpus;
    this.gate = gate;
    // A temporary folder of the scenario's own: the services of one
    // scenario see each other as live there (the include scan leaves their
    // temporaries alone), and none of other tests running meanwhile.
    this.env = { TMPDIR: scratchDir("imgsvc-e2e-tmp-"), ...env, ...(this.faults?.env() ?? {}) };
    this.svc = null;
    this.events = [];
  }

  // The absolute path of a name under the scratch folder.
  p(rel) {
    return path.join(this.root, rel);
  }

  // Writes bytes at rel (folders made), with optional mode and modification
  // time (seconds since the epoch). Returns the absolute path.
  put(rel, bytes, { mode, mtime } = {}) {
    const p = this.p(rel);
    mkdirSync(path.dirname(p), { recursive: true });
    writeFileSync(p, bytes);
    if (mode !== undefined) chmodSync(p, mode);
    if (mtime !== undefined) utimesSync(p, mtime, mtime);
    return p;
  }

  mkdir(rel) {
    mkdirSync(this.p(rel), { recursive: true });
    return this.p(rel);
  }

  // A symbolic link at rel pointing to target (as written).
  link(rel, target) {
    mkdirSync(path.dirname(this.p(rel)), { recursive: true });
    symlinkSync(target, this.p(rel));
    return this.p(rel);
  }

  // Starts (or starts again, on the same cache folder) the service and
  // subscribes to its compression events.
  async start() {
    this.svc = await startService({ tools: this.tools, cacheDir: this.cache, env: this.env, cpus: this.cpus });
    this.client = connectClient(this.svc.baseUrl);
    this.events = [];
    this.abort = new AbortController();
    let ready;
    const isReady = new Promise((r) => (ready = r));
    (async () => {
      try {
        const stream = this.client.compressProgress(create(pb.EmptyRequestSchema), {
          signal: this.abort.signal,
          onHeader: () => ready(),
        });
        for await (const e of stream) this.events.push(e);
      } catch {
        // cancelled or killed
      }
      ready();
    })();
    await isReady;
    // The handler takes the subscriber slot just after the head goes out.
    await new Promise((r) => setTimeout(r, 100));
    return this;
  }

  // Kills the service (SIGKILL); the cache folder stays.
  async kill() {
    this.abort?.abort();
    await this.svc?.stop();
    this.svc = null;
  }

  // Include of the given paths: the final message's new tasks.
  async include(...paths) {
    let last = null;
    for await (const m of this.client.include(create(pb.IncludeRequestSchema, { paths }))) last = m;
    return last.images;
  }

  // The outcomes (SUCCESS or FAILED events) of one task so far.
  outcomes(id) {
    return this.events.filter((e) => e.id === id && e.status !== Status.START);
  }

  // Compress of the tasks in one request; waits for each task's next
  // outcome and returns them in the order of `tasks`. `answer` is the RPC's.
  async compress(tasks, options = {}) {
    const ids = tasks.map((t) => t.id);
    const seen = new Map(ids.map((id) => [id, this.outcomes(id).length]));
    const answer = await this.client.compress(create(pb.CompressRequestSchema, { ids, options }));
    await waitFor(() => ids.every((id) => this.outcomes(id).length > seen.get(id)), `outcomes of ${ids}`, 60000);
    const results = ids.map((id) => this.outcomes(id)[seen.get(id)]);
    results.answer = answer.success;
    return results;
  }

  // Compress of the tasks while another program changes files: a stand-in
  // codec started with FAKE_<KEY>_WAIT=gate (fake_bin/fake_codec) waits at
  // gate; act() runs while it waits, then the run goes on. Returns what
  // compress returns.
  async compressWhile(tasks, options, gate, act) {
    const pending = this.compress(tasks, options);
    pending.catch(() => {}); // awaited below
    await waitFor(() => existsSync(`${gate}.waiting`), `the codec waiting at ${gate}`, 60000);
    try {
      await act();
    } finally {
      writeFileSync(gate, "");
    }
    return pending;
  }

  // Compress of the tasks without waiting for anything (for a kill).
  compressNoWait(tasks, options = {}) {
    this.client.compress(create(pb.CompressRequestSchema, { ids: tasks.map((t) => t.id), options })).catch(() => {});
  }

  // Restore of the tasks: the RPC's success.
  async restore(tasks) {
    const res = await this.client.restore(create(pb.IdsRequestSchema, { ids: tasks.map((t) => t.id) }));
    return res.success;
  }

  async remove(tasks) {
    const res = await this.client.remove(create(pb.IdsRequestSchema, { ids: tasks.map((t) => t.id) }));
    return res.success;
  }

  // CompressSync: the response, or throws the ConnectError.
  compressSync(p, options = {}) {
    return this.client.compressSync(
      create(pb.CompressSyncRequestSchema, { path: p, options: create(pb.CompressOptionsSchema, options) }),
    );
  }
}

export const isSuccess = (e) => e.status === Status.SUCCESS;

// A readable form of an event for assertion messages.
export function showEvent(e) {
  return e ? `{id ${e.id} ${Status[e.status]} size ${e.compressedSize} error ${JSON.stringify(e.error)}}` : "none";
}
