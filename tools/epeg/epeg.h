/* The JPEG thumbnail library the service loads at run time (libepeg.so).
 *
 * A handle holds one open JPEG file and the settings of one encode: output
 * size, quality and where the result goes. The service calls every entry
 * point through a pointer whose arguments are each one machine word, so all
 * arguments are pointers or ints and every call returns a value.
 *
 * Encoding decodes the source with libjpeg's DCT-domain scaling (the largest
 * reduction that still leaves at least the requested size), resamples to the
 * exact requested size with a Mitchell-Netravali filter and writes a baseline
 * JPEG at the set quality.
 *
 * Thread safety: handles are independent; calls on different handles may run
 * on several threads at once. One handle must not be used from two threads at
 * the same time.
 */
#ifndef TOOLS_EPEG_EPEG_H_
#define TOOLS_EPEG_EPEG_H_

#ifdef __cplusplus
extern "C" {
#endif

#ifdef _WIN32
#define EPEG_EXPORT __declspec(dllexport)
#else
#define EPEG_EXPORT __attribute__((visibility("default")))
#endif

typedef struct epeg_image epeg_image;

/* Opens the JPEG file at path (a zero-terminated byte string; UTF-8 on
 * Windows, where any name and long paths work) and reads its header. Returns
 * NULL when the file cannot be read, is not a JPEG, has a colour space the
 * library cannot turn into RGB or grey, or claims more than EPEG_MAX_PIXELS
 * pixels. */
EPEG_EXPORT epeg_image* epeg_file_open(const char* path);

/* Stores the source width and height through w and h. Returns 0, or -1 for a
 * NULL handle (then nothing is stored). */
EPEG_EXPORT int epeg_size_get(epeg_image* im, int* w, int* h);

/* The exact size of the encoded image (default: the source size). Sizes are
 * checked by epeg_encode. Returns 0, or -1 for a NULL handle. */
EPEG_EXPORT int epeg_decode_size_set(epeg_image* im, int w, int h);

/* JPEG quality 0-100 (default 75; values outside are clamped). Returns 0, or
 * -1 for a NULL handle. */
EPEG_EXPORT int epeg_quality_set(epeg_image* im, int quality);

/* Sends the next encodes to memory. After a successful epeg_encode, *data
 * holds a buffer of *size bytes that belongs to the caller: it stays valid
 * after epeg_close and must be released with epeg_memory_free (or free). On a
 * failed encode *data is set to NULL and *size to 0. Replaces an earlier file
 * output. Returns 0, or -1 for a NULL handle or NULL pointers. */
EPEG_EXPORT int epeg_memory_output_set(epeg_image* im, unsigned char** data,
                                       int* size);

/* Sends the next encodes to the file at path (copied). A failed encode
 * removes the partial file. Replaces an earlier memory output. Returns 0, or
 * -1 for a NULL handle or path. */
EPEG_EXPORT int epeg_file_output_set(epeg_image* im, const char* path);

/* Decodes, resamples and encodes. Returns 0 on success; non-zero when no
 * output is set, the requested size is not positive or too large, the data
 * are damaged or end before all of the picture's data (a file that lacks
 * only its final EOI marker is complete), or the output cannot be written. */
EPEG_EXPORT int epeg_encode(epeg_image* im);

/* Closes the file and frees the handle (NULL is ignored). Memory output
 * already handed over stays valid. Returns 0. */
EPEG_EXPORT int epeg_close(epeg_image* im);

/* Releases a buffer handed over by a memory-output encode (NULL is ignored).
 * Returns 0. */
EPEG_EXPORT int epeg_memory_free(unsigned char* data);

/* Largest source or output image, in pixels; compare it with 64-bit
 * products (long is 32 bits on some platforms). */
#define EPEG_MAX_PIXELS ((long long)1 << 28)

#ifdef __cplusplus
}
#endif

#endif /* TOOLS_EPEG_EPEG_H_ */
