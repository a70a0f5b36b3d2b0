// What a result keeps of its source, per format and option, through the real
// binary and codec programs on corpus files: its dimensions as shown (after
// the EXIF orientation: a result must not come out sideways), the colour
// profile (and a PNG's other colour chunks), the frame count with the
// animation's length and loop count, and a similarity bound (SSIM of the upright
// pictures) taken a little below what the codecs give today, so that a change
// that visibly degrades a picture fails.
//
// The measuring program is ours, built natively (image_fidelity of
// src/testing/fidelity.h, FIDELITY_BIN or ../build/release/src); it reads the
// files on disk also when the service under test is the Windows build under
// Wine. WebP results are decoded for it by Debian's dwebp (the frames of an
// animation taken out by webpmux, and composed by image_fidelity).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import { binary, Status, subscribed } from "./lib/tasks.mjs";
import { connectClient, create, pb, scratchDir, startService } from "./lib/service.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const corpus = path.resolve(here, "../../shared/corpus");
const fidelityBin = process.env.FIDELITY_BIN ?? path.resolve(here, "../build/release/src/image_fidelity");

// One row per image and option. `option`: "plain" (the format kept) and
// "target" (a target size of `ratio` times the file's, at the stored size
// `dims` when given) run through CompressSync into a folder; "webp_lossy" and
// "webp_lossless", which only a task reaches, through Include and Compress
// into a folder. The result must show the source's upright size (a target
// size may scale it down, keeping its aspect ratio). `ssim`: the lowest mean
// SSIM accepted; `ssimMin`: the lowest for any one frame (animations), each
// a little below today's figure. `skip`: the reason a row does not run.
const rows = [
  // JPEG
  { file: "jpeg/small_fuji_finepix40i_600x450_mm.jpg", option: "plain", ssim: 0.93 },
  { file: "jpeg/tiny_canon_40d_100x68.jpg", option: "plain", ssim: 0.955 },
  { file: "jpeg/tiny_canon_40d_100x68.jpg", option: "webp_lossy", ssim: 0.95 },
  { file: "jpeg/small_orient6_450x600_mm.jpg", option: "plain", ssim: 0.875 },
  { file: "jpeg/small_orient6_450x600_mm.jpg", option: "webp_lossy", ssim: 0.935 },
  { file: "jpeg/small_orient6_450x600_mm.jpg", option: "target", ratio: 0.2, ssim: 0.725 },
  { file: "jpeg/big_leica_t_4928x3264_16mp_orient8.jpg", option: "webp_lossy", ssim: 0.975 },
  { file: "jpeg/small_canon_ixus_640x480.jpg", option: "target", ratio: 0.2, ssim: 0.825 },
  { file: "jpeg/small_nikon_p6000_640x480_gps_xmp.jpg", option: "target", ratio: 0.3, dims: [320, 240], ssim: 0.83 },
  // PNG
  { file: "png/photo_640x513_rgba_iccp_exif.png", option: "plain", ssim: 0.975 },
  { file: "png/photo_640x513_rgba_iccp_exif.png", option: "webp_lossy", ssim: 0.955 },
  { file: "png/screenshot_1988x1362_rgb_iccp.png", option: "plain", ssim: 0.99 },
  { file: "png/screenshot_1988x1362_rgb_iccp.png", option: "webp_lossless", ssim: 0.999 },
  // Its smooth transparency loses the most to the quantiser (alpha SSIM
  // about 0.80; the colours about 0.95).
  { file: "png/gen_photo_640x480_rgba_vignette.png", option: "plain", ssim: 0.775 },
  { file: "png/gen_photo_640x480_rgba_vignette.png", option: "target", ratio: 0.1, ssim: 0.77 },
  { file: "png/gen_photo_640x480_rgba_vignette.png", option: "webp_lossy", ssim: 0.965 },
  { file: "png/chart_744x397_palette_trns_srgb.png", option: "plain", ssim: 0.99 },
  { file: "png/drawing_724x1024_rgb16_iccp_gama.png", option: "plain", ssim: 0.98 },
  { file: "png/gen_photo_1280x850_rgb.png", option: "target", ratio: 0.3, dims: [640, 425], ssim: 0.97 },
  // GIF
  { file: "gif/still_500x375_photo.gif", option: "plain", ssim: 0.99 },
  { file: "gif/still_500x375_photo.gif", option: "webp_lossy", ssim: 0.965 },
  { file: "gif/still_500x375_photo.gif", option: "target", ratio: 0.5, ssim: 0.88 },
  { file: "gif/still_8x12_transparent.gif", option: "plain", ssim: 0.97 },
  { file: "gif/still_8x12_transparent.gif", option: "webp_lossless", ssim: 0.999 },
  { file: "gif/gen_anim_420x300_24f_photo_localpal.gif", option: "plain", ssim: 0.86, ssimMin: 0.85 },
  { file: "gif/anim_300x300_11f_localpal_2484colours.gif", option: "plain", ssim: 0.94, ssimMin: 0.89 },
  { file: "gif/gen_anim_420x300_24f_photo_localpal.gif", option: "webp_lossy", ssim: 0.885, ssimMin: 0.88 },
  { file: "gif/anim_48x22_23f_invalid_xmp.gif", option: "webp_lossless", ssim: 0.999, ssimMin: 0.999 },
];

function label(row) {
  const extra = row.option === "target" ? ` ${row.ratio * 100}% of its size${row.dims ? ` at ${row.dims.join("x")}` : ""}` : "";
  return `${row.file} ${row.option}${extra}`;
}

function fidelity(args) {
  return JSON.parse(execFileSync(fidelityBin, args, { encoding: "utf8" }));
}

// The pictures of a WebP result as PNGs beside it, for --pixels: of each
// frame of an animation, which webpmux takes out, or of the still.
function webpPixels(result, info) {
  const stills = info.frames > 1 ? [] : [result];
  for (let n = 1; n <= info.frames && info.frames > 1; n++) {
    const frame = `${result}.frame${n}.webp`;
    execFileSync("webpmux", ["-get", "frame", String(n), result, "-o", frame], { stdio: "pipe" });
    stills.push(frame);
  }
  return stills.flatMap((still) => {
    const png = `${still}.png`;
    execFileSync("dwebp", ["-quiet", still, "-o", png], { stdio: "pipe" });
    return ["--pixels", png];
  });
}

describe("what a result keeps of its source", () => {
  let svc;
  let sub;
  before(async () => {
    if (!existsSync(fidelityBin)) {
      throw new Error(`${fidelityBin} not found: scripts/build release --target image_fidelity, or set FIDELITY_BIN`);
    }
    svc = await startService();
    sub = await subscribed(binary, svc.baseUrl);
  });
  after(async () => {
    sub?.close();
    await svc?.stop();
  });

  // Runs the row's option and gives the result's path.
  async function compress(row, src, out) {
    const webp = row.option.startsWith("webp");
    if (!webp) {
      const fileSize = statSync(src).size;
      const options = { outputDir: out };
      if (row.option === "target") {
        options.targetSize = BigInt(Math.floor(fileSize * row.ratio));
        if (row.dims) [options.targetWidth, options.targetHeight] = row.dims.map(BigInt);
      }
      const res = await connectClient(svc.baseUrl).compressSync(
        create(pb.CompressSyncRequestSchema, { path: src, options: create(pb.CompressOptionsSchema, options) }),
      );
      return res.compressedPath;
    }
    const messages = await binary.include(svc.baseUrl, [src]);
    const [task] = messages.at(-1).m.images;
    assert.ok(task, `no task for ${src}`);
    await binary.compress(svc.baseUrl, [task.id], create(pb.CompressOptionsSchema, { outputDir: out, format: row.option }));
    await sub.settled([task.id], 120000);
    const end = sub.of(task.id).find((e) => e.status !== Status.START);
    assert.equal(end.status, Status.SUCCESS, `${label(row)}: ${end.error}`);
    return path.join(out, `${path.basename(src)}.webp`);
  }

  for (const row of rows) {
    test(label(row), { skip: row.skip ?? false }, async (t) => {
      const dir = scratchDir("imgsvc-fidelity-");
      const src = path.join(dir, path.basename(row.file));
      const out = path.join(dir, "out");
      mkdirSync(out);
      copyFileSync(path.join(corpus, row.file), src);
      const result = await compress(row, src, out);
      assert.ok(existsSync(result), `no result at ${result}`);

      const args = [];
      const { result: info } = fidelity([src, result]);
      if (info.format === "webp") args.push(...webpPixels(result, info));
      if (row.option === "target") args.push("--resize");
      const m = fidelity([...args, src, result]);
      const { source: s, result: r } = m;
      t.diagnostic(
        `source ${s.orientedWidth}x${s.orientedHeight} (stored ${s.width}x${s.height}, orientation ${s.orientation}), ` +
          `result ${r.orientedWidth}x${r.orientedHeight} (stored ${r.width}x${r.height}, orientation ${r.orientation}, ${r.format}); ` +
          `ICC ${s.iccBytes} -> ${r.iccBytes} bytes; frames ${s.frames} -> ${r.frames}` +
          (s.frames > 1 ? ` (${s.durationMs} -> ${r.durationMs} ms, loops ${s.loops} -> ${r.loops})` : "") +
          (s.colourChunks || r.colourChunks ? `; colour chunks ${s.colourChunks || "none"} -> ${r.colourChunks || "none"}` : "") +
          "; " +
          `SSIM ${m.ssim ?? m.ssimError} (luma ${m.ssimLuma}, alpha ${m.ssimAlpha}, lowest frame ${m.ssimMin}, ` +
          `${m.framesCompared} compared; bound ${row.ssim}${row.ssimMin ? `, ${row.ssimMin}` : ""}); ` +
          `${statSync(src).size} -> ${statSync(result).size} bytes`,
      );

      // Upright size: what the viewer shows.
      const shown = [r.orientedWidth, r.orientedHeight];
      if (row.dims) {
        // Requested dimensions are those of the stored picture.
        assert.deepEqual([r.width, r.height], row.dims, "stored size");
        assert.equal(r.orientation, s.orientation, "orientation kept");
      } else if (row.option === "target") {
        // Scaled down, never turned: the aspect ratio stands within a pixel.
        assert.ok(r.orientedWidth <= s.orientedWidth && r.orientedHeight <= s.orientedHeight, `${shown} within the source`);
        const expectedHeight = (r.orientedWidth * s.orientedHeight) / s.orientedWidth;
        assert.ok(Math.abs(r.orientedHeight - expectedHeight) <= 1.5, `${shown}: aspect ratio of ${s.orientedWidth}x${s.orientedHeight}`);
      } else {
        assert.deepEqual(shown, [s.orientedWidth, s.orientedHeight], "upright size");
      }
      if (r.format === "webp") {
        // Viewers of WebP ignore its EXIF orientation: the pixels are upright.
        assert.ok(r.orientation <= 1, `WebP orientation ${r.orientation}`);
      }
      assert.equal(r.iccHash, s.iccHash, `colour profile (${s.iccBytes} bytes in the source, ${r.iccBytes} in the result)`);
      assert.equal(r.frames, s.frames, "frames");
      if (s.frames > 1) {
        assert.equal(r.durationMs, s.durationMs, "the animation's length");
        assert.equal(r.loops, s.loops, "loop count");
      }
      if (s.format === "png" && r.format === "png") assert.equal(r.colourChunks, s.colourChunks, "colour chunks");
      assert.ok(m.ssimError === undefined, m.ssimError);
      assert.ok(m.ssim >= row.ssim, `SSIM ${m.ssim} below ${row.ssim}`);
      if (row.ssimMin !== undefined) assert.ok(m.ssimMin >= row.ssimMin, `lowest frame SSIM ${m.ssimMin} below ${row.ssimMin}`);
    });
  }
});
