/* The thumbnail library: open, scaled decode, resample, encode.
 *
 * libjpeg reports fatal errors through error_exit, which here jumps back to
 * the setjmp of the one function that made the libjpeg object; every such
 * function keeps what it allocates in a job struct owned by its caller, so
 * nothing leaks on the jump and no local is read after it.
 */
#include "epeg.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
/* Before jpeglib.h, whose jmorecfg.h then leaves out its own INT32. */
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <wchar.h>
#include <windows.h>
#endif

/* jpeglib.h needs FILE and size_t declared first. */
#include <jpeglib.h>
/* jerror.h after jpeglib.h. */
#include <jerror.h>

/* Pixel counts are compared as 64-bit products: long is 32 bits on some
 * platforms. */
_Static_assert(sizeof(EPEG_MAX_PIXELS) >= 8, "EPEG_MAX_PIXELS is 64-bit");

/* A progressive file may carry any number of scans; a sane encoder writes a
 * dozen. Refusing beyond this bounds the work a crafted file can cause. */
#define MAX_SCANS 256
/* libjpeg's own working memory (coefficient buffers of progressive files). */
#define MAX_DECODER_MEMORY (512L * 1024 * 1024)
/* The horizontally resampled rows kept for the vertical pass. */
#define MAX_INTERMEDIATE_BYTES ((size_t)1 << 30)

struct epeg_image {
  FILE* in;
  int width;
  int height;
  int size_set; /* out_width and out_height hold a requested size */
  int out_width;
  int out_height;
  int quality;
  unsigned char** mem_data; /* memory output, or NULL */
  int* mem_size;
  char* out_path; /* file output, or NULL */
};

/* ---- files ---- */

#ifdef _WIN32
/* Paths are UTF-8 on every platform. Windows gets them as UTF-16 (invalid
 * UTF-8 is refused, never read in the ANSI code page), in the "\\?\" form
 * when they are long. The file is opened by CreateFileW rather than
 * _wfopen, sharing read, write and delete, so that the service can rename a
 * new file over one being read; the handle is not inherited. Returns a
 * malloc'd wide path, or NULL. */
static wchar_t* wide_path(const char* path) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, NULL, 0);
  if (n <= 0) return NULL;
  wchar_t* w = malloc((size_t)n * sizeof *w);
  if (!w) return NULL;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, w, n) != n) {
    free(w);
    return NULL;
  }
  if ((size_t)n - 1 < MAX_PATH - 12 || wcsncmp(w, L"\\\\?\\", 4) == 0) return w;
  /* The long form is taken literally: normalise it first. */
  DWORD need = GetFullPathNameW(w, 0, NULL, NULL);
  wchar_t* abs = need ? malloc((size_t)need * sizeof *abs) : NULL;
  DWORD got = abs ? GetFullPathNameW(w, need, abs, NULL) : 0;
  free(w);
  wchar_t* full =
      got && got < need ? malloc(((size_t)got + 8) * sizeof *full) : NULL;
  if (full) {
    if (abs[0] == L'\\' && abs[1] == L'\\') {
      /* "\\server\share\x" becomes "\\?\UNC\server\share\x". */
      wcscpy(full, L"\\\\?\\UNC");
      wcscat(full, abs + 1);
    } else {
      wcscpy(full, L"\\\\?\\");
      wcscat(full, abs);
    }
  }
  free(abs);
  return full;
}

/* The C runtime's errno for a failed open, as fopen would leave it, so
 * that the caller can say why. */
static int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

static FILE* open_file(const char* path, int for_writing) {
  wchar_t* w = wide_path(path);
  if (!w) {
    errno = EINVAL;
    return NULL;
  }
  HANDLE h = CreateFileW(w, for_writing ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         NULL, for_writing ? CREATE_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  free(w);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errno_of(GetLastError());
    return NULL;
  }
  int fd = _open_osfhandle((intptr_t)h,
                           (for_writing ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return NULL;
  }
  FILE* f = _fdopen(fd, for_writing ? "wb" : "rb");
  if (!f) _close(fd);
  return f;
}

static void remove_file(const char* path) {
  wchar_t* w = wide_path(path);
  if (!w) return;
  DeleteFileW(w);
  free(w);
}
#else
/* Close-on-exec ("e"): the file may stay open while other threads of the
 * process start programs. */
static FILE* open_file(const char* path, int for_writing) {
  return fopen(path, for_writing ? "wbe" : "rbe");
}

static void remove_file(const char* path) { remove(path); }
#endif

/* ---- errors ---- */

typedef struct {
  struct jpeg_error_mgr pub;
  jmp_buf jump;
  int hit_eof; /* the source ran out and libjpeg went on with a fake EOI */
} error_mgr;

static void on_error_exit(j_common_ptr cinfo) {
  longjmp(((error_mgr*)cinfo->err)->jump, 1);
}

/* Whether the end of the file came before the decoder had all the data of the
 * rows before the last one: libjpeg counts the completed rows of blocks of
 * the scan it reads (input_iMCU_row), against total_iMCU_rows. */
static int rows_missing_at_eof(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return 0;
  const j_decompress_ptr d = (j_decompress_ptr)cinfo;
  return d->total_iMCU_rows > 0 && d->input_iMCU_row + 1 < d->total_iMCU_rows;
}

/* Warnings are silent, except where data ending early would give a picture
 * filled with grey. libjpeg's stdio source warns of the file's end whenever
 * it reads past the last byte, and the Huffman decoder reads ahead: a file
 * that lacks only its final EOI marker warns while the last row of blocks is
 * decoded, after all of its data was read. So the end of the file is fatal
 * when it comes before the last row of blocks, or when anything is reported
 * after it (the decoder needing bits it did not get warns "premature end of
 * data segment", a lost restart marker warns of a resync). A progressive
 * file that ends right after a scan that covered every row cannot be told
 * from a complete one without its EOI marker, and is taken as it stands. */
static void on_emit_message(j_common_ptr cinfo, int level) {
  if (level < 0) {
    error_mgr* err = (error_mgr*)cinfo->err;
    if (err->hit_eof) on_error_exit(cinfo);
    if (err->pub.msg_code == JWRN_JPEG_EOF) {
      if (rows_missing_at_eof(cinfo)) on_error_exit(cinfo);
      err->hit_eof = 1;
    }
    err->pub.num_warnings++;
  }
}

static void on_output_message(j_common_ptr cinfo) { (void)cinfo; }

static struct jpeg_error_mgr* init_errors(error_mgr* err) {
  jpeg_std_error(&err->pub);
  err->hit_eof = 0;
  err->pub.error_exit = on_error_exit;
  err->pub.emit_message = on_emit_message;
  err->pub.output_message = on_output_message;
  return &err->pub;
}

static void check_progress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor &&
      ((j_decompress_ptr)cinfo)->input_scan_number > MAX_SCANS) {
    on_error_exit(cinfo);
  }
}

/* ---- header ---- */

static int set_output_colour(j_decompress_ptr cinfo) {
  switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo->out_color_space = JCS_GRAYSCALE;
      return 0;
    case JCS_YCbCr:
    case JCS_RGB:
      cinfo->out_color_space = JCS_RGB;
      return 0;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo->out_color_space = JCS_CMYK;
      return 0;
    default:
      return -1;
  }
}

static int read_header(FILE* f, int* width, int* height) {
  struct jpeg_decompress_struct cinfo;
  error_mgr err;
  memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = init_errors(&err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return -1;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  int rc = -1;
  if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK &&
      cinfo.image_width > 0 && cinfo.image_height > 0 &&
      (int64_t)cinfo.image_width * (int64_t)cinfo.image_height <=
          EPEG_MAX_PIXELS &&
      set_output_colour(&cinfo) == 0) {
    *width = (int)cinfo.image_width;
    *height = (int)cinfo.image_height;
    rc = 0;
  }
  jpeg_destroy_decompress(&cinfo);
  return rc;
}

/* ---- resampling ---- */

/* Mitchell-Netravali, B = C = 1/3. */
static double mitchell(double x) {
  const double b = 1.0 / 3.0, c = 1.0 / 3.0;
  x = fabs(x);
  if (x < 1.0) {
    return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x +
            (6 - 2 * b)) /
           6.0;
  }
  if (x < 2.0) {
    return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x +
            (-12 * b - 48 * c) * x + (8 * b + 24 * c)) /
           6.0;
  }
  return 0.0;
}

/* Taps of one axis: output i reads inputs start[i] .. start[i]+count[i]-1
 * with weights[i * max_taps + k]. */
typedef struct {
  int* start;
  int* count;
  float* weights;
  int max_taps;
} axis_weights;

static void free_weights(axis_weights* w) {
  free(w->start);
  free(w->count);
  free(w->weights);
  memset(w, 0, sizeof *w);
}

static int make_weights(int in, int out, axis_weights* w) {
  const double scale = (double)in / out;
  const double fscale = scale > 1.0 ? scale : 1.0;
  const double support = 2.0 * fscale;
  w->max_taps = (int)ceil(2.0 * support) + 3;
  w->start = malloc(sizeof(int) * (size_t)out);
  w->count = malloc(sizeof(int) * (size_t)out);
  w->weights = malloc(sizeof(float) * (size_t)out * (size_t)w->max_taps);
  if (!w->start || !w->count || !w->weights) return -1;
  for (int i = 0; i < out; i++) {
    const double center = (i + 0.5) * scale;
    int first = (int)floor(center - support);
    int last = (int)ceil(center + support);
    if (first < 0) first = 0;
    if (last > in - 1) last = in - 1;
    if (last - first + 1 > w->max_taps) last = first + w->max_taps - 1;
    float* wt = w->weights + (size_t)i * (size_t)w->max_taps;
    double sum = 0.0;
    for (int j = first; j <= last; j++) {
      const double v = mitchell((j + 0.5 - center) / fscale);
      wt[j - first] = (float)v;
      sum += v;
    }
    if (sum <= 0.0) {
      /* Cannot happen for this kernel; fall back to the nearest input. */
      int nearest = (int)center;
      if (nearest > in - 1) nearest = in - 1;
      first = last = nearest;
      wt[0] = 1.0f;
      sum = 1.0;
    }
    for (int j = 0; j <= last - first; j++) wt[j] = (float)(wt[j] / sum);
    w->start[i] = first;
    w->count[i] = last - first + 1;
  }
  return 0;
}

static unsigned char clamp_byte(float v) {
  if (v <= 0.0f) return 0;
  if (v >= 255.0f) return 255;
  return (unsigned char)(v + 0.5f);
}

/* One row resampled horizontally. Grey and RGB each get their own loop with
 * the accumulators in registers: this runs for every decoded row, and the
 * general form costs more than the rest of the work beyond decoding. */
static void resample_row(const unsigned char* restrict in,
                         unsigned char* restrict out, int out_width,
                         int channels, const axis_weights* w) {
  if (channels == 3) {
    for (int x = 0; x < out_width; x++) {
      const float* wt = w->weights + (size_t)x * (size_t)w->max_taps;
      const unsigned char* src = in + (size_t)w->start[x] * 3;
      const int count = w->count[x];
      float r = 0.0f, g = 0.0f, b = 0.0f;
      for (int k = 0; k < count; k++) {
        r += wt[k] * src[3 * k];
        g += wt[k] * src[3 * k + 1];
        b += wt[k] * src[3 * k + 2];
      }
      out[3 * x] = clamp_byte(r);
      out[3 * x + 1] = clamp_byte(g);
      out[3 * x + 2] = clamp_byte(b);
    }
    return;
  }
  for (int x = 0; x < out_width; x++) {
    const float* wt = w->weights + (size_t)x * (size_t)w->max_taps;
    const unsigned char* src = in + w->start[x];
    const int count = w->count[x];
    float v = 0.0f;
    for (int k = 0; k < count; k++) v += wt[k] * src[k];
    out[x] = clamp_byte(v);
  }
}

/* ---- decode into horizontally resampled rows ---- */

typedef struct {
  unsigned char* row;  /* one decoded scanline */
  unsigned char* rgb;  /* the scanline turned into RGB (CMYK sources) */
  unsigned char* rows; /* dec_height rows of out_width pixels */
  unsigned char* pix;  /* final out_width x out_height pixels */
  axis_weights horizontal;
  axis_weights vertical;
  float* acc;
  int dec_height;
  int channels;
} decode_job;

static void free_job(decode_job* job) {
  free(job->row);
  free(job->rgb);
  free(job->rows);
  if (job->pix != job->rows) free(job->pix);
  free_weights(&job->horizontal);
  free_weights(&job->vertical);
  free(job->acc);
  memset(job, 0, sizeof *job);
}

static void cmyk_to_rgb(const unsigned char* in, unsigned char* out, int width,
                        int inverted) {
  for (int x = 0; x < width; x++) {
    int c = in[4 * x], m = in[4 * x + 1], y = in[4 * x + 2], k = in[4 * x + 3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    out[3 * x] = (unsigned char)((c * k + 127) / 255);
    out[3 * x + 1] = (unsigned char)((m * k + 127) / 255);
    out[3 * x + 2] = (unsigned char)((y * k + 127) / 255);
  }
}

static int decode_rows(epeg_image* im, int out_width, int out_height,
                       decode_job* job) {
  struct jpeg_decompress_struct cinfo;
  struct jpeg_progress_mgr progress;
  error_mgr err;
  if (fseek(im->in, 0, SEEK_SET) != 0) return -1;
  clearerr(im->in);
  memset(&cinfo, 0, sizeof cinfo);
  memset(&progress, 0, sizeof progress);
  cinfo.err = init_errors(&err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return -1;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = MAX_DECODER_MEMORY;
  progress.progress_monitor = check_progress;
  cinfo.progress = &progress;
  jpeg_stdio_src(&cinfo, im->in);
  jpeg_read_header(&cinfo, TRUE);
  if ((int)cinfo.image_width != im->width ||
      (int)cinfo.image_height != im->height || set_output_colour(&cinfo) != 0) {
    /* The file changed under the open handle. */
    ERREXIT(&cinfo, JERR_FILE_READ);
  }
  /* The largest DCT-domain reduction that still covers the output size. */
  for (int m = 1; m <= 8; m++) {
    cinfo.scale_num = (unsigned)m;
    cinfo.scale_denom = 8;
    jpeg_calc_output_dimensions(&cinfo);
    if ((int)cinfo.output_width >= out_width &&
        (int)cinfo.output_height >= out_height) {
      break;
    }
  }
  jpeg_start_decompress(&cinfo);
  const int dec_width = (int)cinfo.output_width;
  const int components = cinfo.output_components;
  job->dec_height = (int)cinfo.output_height;
  job->channels = components == 1 ? 1 : 3;
  if ((size_t)job->dec_height * (size_t)out_width * (size_t)job->channels >
      MAX_INTERMEDIATE_BYTES) {
    ERREXIT(&cinfo, JERR_OUT_OF_MEMORY);
  }
  job->row = malloc((size_t)dec_width * (size_t)components);
  if (components == 4) job->rgb = malloc((size_t)dec_width * 3);
  job->rows = malloc((size_t)job->dec_height * (size_t)out_width *
                     (size_t)job->channels);
  if (!job->row || (components == 4 && !job->rgb) || !job->rows) {
    ERREXIT(&cinfo, JERR_OUT_OF_MEMORY);
  }
  if (dec_width != out_width &&
      make_weights(dec_width, out_width, &job->horizontal) != 0) {
    ERREXIT(&cinfo, JERR_OUT_OF_MEMORY);
  }
  const int inverted = cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = job->row;
    const size_t y = cinfo.output_scanline;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
      ERREXIT(&cinfo, JERR_INPUT_EOF);
    }
    const unsigned char* line = job->row;
    if (components == 4) {
      cmyk_to_rgb(job->row, job->rgb, dec_width, inverted);
      line = job->rgb;
    }
    unsigned char* dst =
        job->rows + y * (size_t)out_width * (size_t)job->channels;
    if (dec_width == out_width) {
      memcpy(dst, line, (size_t)out_width * (size_t)job->channels);
    } else {
      resample_row(line, dst, out_width, job->channels, &job->horizontal);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

static int resample_vertically(int out_width, int out_height, decode_job* job) {
  if (job->dec_height == out_height) {
    job->pix = job->rows;
    return 0;
  }
  const size_t row_len = (size_t)out_width * (size_t)job->channels;
  if (make_weights(job->dec_height, out_height, &job->vertical) != 0) return -1;
  job->acc = malloc(sizeof(float) * row_len);
  job->pix = malloc(row_len * (size_t)out_height);
  if (!job->acc || !job->pix) return -1;
  for (int y = 0; y < out_height; y++) {
    const float* wt =
        job->vertical.weights + (size_t)y * (size_t)job->vertical.max_taps;
    memset(job->acc, 0, sizeof(float) * row_len);
    for (int k = 0; k < job->vertical.count[y]; k++) {
      const unsigned char* src =
          job->rows + (size_t)(job->vertical.start[y] + k) * row_len;
      const float w = wt[k];
      for (size_t i = 0; i < row_len; i++) job->acc[i] += w * src[i];
    }
    unsigned char* dst = job->pix + (size_t)y * row_len;
    for (size_t i = 0; i < row_len; i++) dst[i] = clamp_byte(job->acc[i]);
  }
  return 0;
}

/* ---- encode ---- */

/* A growable malloc'ed output buffer; libjpeg's own memory destination loses
 * track of its buffer when an error strikes after it has grown. */
typedef struct {
  struct jpeg_destination_mgr pub;
  unsigned char* buf;
  size_t cap;
  size_t size;
} memory_dest;

static void memory_dest_init(j_compress_ptr cinfo) {
  memory_dest* d = (memory_dest*)cinfo->dest;
  d->cap = 64 * 1024;
  d->buf = malloc(d->cap);
  if (!d->buf) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d->pub.next_output_byte = d->buf;
  d->pub.free_in_buffer = d->cap;
}

static boolean memory_dest_grow(j_compress_ptr cinfo) {
  memory_dest* d = (memory_dest*)cinfo->dest;
  const size_t old_cap = d->cap;
  if (old_cap > (size_t)INT_MAX / 2) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  unsigned char* grown = realloc(d->buf, old_cap * 2);
  if (!grown) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d->buf = grown;
  d->cap = old_cap * 2;
  d->pub.next_output_byte = d->buf + old_cap;
  d->pub.free_in_buffer = d->cap - old_cap;
  return TRUE;
}

static void memory_dest_term(j_compress_ptr cinfo) {
  memory_dest* d = (memory_dest*)cinfo->dest;
  d->size = d->cap - d->pub.free_in_buffer;
}

typedef struct {
  memory_dest mem;
  FILE* out;
} encode_job;

static int write_jpeg(const epeg_image* im, const unsigned char* pix, int width,
                      int height, int channels, encode_job* job) {
  struct jpeg_compress_struct cinfo;
  error_mgr err;
  memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = init_errors(&err);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return -1;
  }
  jpeg_create_compress(&cinfo);
  if (im->out_path) {
    job->out = open_file(im->out_path, 1);
    if (!job->out) ERREXIT(&cinfo, JERR_FILE_WRITE);
    jpeg_stdio_dest(&cinfo, job->out);
  } else {
    job->mem.pub.init_destination = memory_dest_init;
    job->mem.pub.empty_output_buffer = memory_dest_grow;
    job->mem.pub.term_destination = memory_dest_term;
    cinfo.dest = &job->mem.pub;
  }
  cinfo.image_width = (JDIMENSION)width;
  cinfo.image_height = (JDIMENSION)height;
  cinfo.input_components = channels;
  cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, im->quality < 1 ? 1 : im->quality, TRUE);
  cinfo.optimize_coding = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  const size_t row_len = (size_t)width * (size_t)channels;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = (JSAMPROW)(pix + (size_t)cinfo.next_scanline * row_len);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

/* ---- entry points ---- */

epeg_image* epeg_file_open(const char* path) {
  if (!path) return NULL;
  FILE* f = open_file(path, 0);
  if (!f) return NULL;
  /* libjpeg reads 4 KB at a time; a larger buffer saves system calls. */
  setvbuf(f, NULL, _IOFBF, 64 * 1024);
  int width = 0, height = 0;
  if (read_header(f, &width, &height) != 0) {
    fclose(f);
    return NULL;
  }
  epeg_image* im = calloc(1, sizeof *im);
  if (!im) {
    fclose(f);
    return NULL;
  }
  im->in = f;
  im->width = width;
  im->height = height;
  im->quality = 75;
  return im;
}

int epeg_size_get(epeg_image* im, int* w, int* h) {
  if (!im) return -1;
  if (w) *w = im->width;
  if (h) *h = im->height;
  return 0;
}

int epeg_decode_size_set(epeg_image* im, int w, int h) {
  if (!im) return -1;
  im->size_set = 1;
  im->out_width = w;
  im->out_height = h;
  return 0;
}

int epeg_quality_set(epeg_image* im, int quality) {
  if (!im) return -1;
  im->quality = quality < 0 ? 0 : quality > 100 ? 100 : quality;
  return 0;
}

int epeg_memory_output_set(epeg_image* im, unsigned char** data, int* size) {
  if (!im || !data || !size) return -1;
  free(im->out_path);
  im->out_path = NULL;
  im->mem_data = data;
  im->mem_size = size;
  return 0;
}

int epeg_file_output_set(epeg_image* im, const char* path) {
  if (!im || !path) return -1;
  char* copy = strdup(path);
  if (!copy) return -1;
  free(im->out_path);
  im->out_path = copy;
  im->mem_data = NULL;
  im->mem_size = NULL;
  return 0;
}

int epeg_encode(epeg_image* im) {
  if (!im || !im->in || (!im->mem_data && !im->out_path)) return 1;
  if (im->mem_data) {
    *im->mem_data = NULL;
    *im->mem_size = 0;
  }
  const int width = im->size_set ? im->out_width : im->width;
  const int height = im->size_set ? im->out_height : im->height;
  if (width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION ||
      height > JPEG_MAX_DIMENSION ||
      (int64_t)width * (int64_t)height > EPEG_MAX_PIXELS) {
    return 1;
  }
  decode_job decode;
  encode_job encode;
  memset(&decode, 0, sizeof decode);
  memset(&encode, 0, sizeof encode);
  int rc = decode_rows(im, width, height, &decode);
  if (rc == 0) rc = resample_vertically(width, height, &decode);
  if (rc == 0) {
    rc = write_jpeg(im, decode.pix, width, height, decode.channels, &encode);
  }
  free_job(&decode);
  if (encode.out) {
    if (ferror(encode.out)) rc = -1;
    if (fclose(encode.out) != 0) rc = -1;
    if (rc != 0) remove_file(im->out_path);
  }
  if (rc != 0) {
    free(encode.mem.buf);
    return 1;
  }
  if (im->mem_data) {
    *im->mem_data = encode.mem.buf;
    *im->mem_size = (int)encode.mem.size;
  }
  return 0;
}

int epeg_close(epeg_image* im) {
  if (!im) return 0;
  if (im->in) fclose(im->in);
  free(im->out_path);
  free(im);
  return 0;
}

int epeg_memory_free(unsigned char* data) {
  free(data);
  return 0;
}
