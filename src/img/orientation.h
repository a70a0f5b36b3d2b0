// The eight EXIF orientations applied to a decoded picture, so that its
// stored rows become the rows a viewer that honours the tag would show.
//
// Thread safety: pure functions over caller-owned values.
#ifndef IMG_ORIENTATION_H_
#define IMG_ORIENTATION_H_

#include "base/error.h"
#include "img/image.h"

namespace img {

// The picture as shown under EXIF orientation 1..8: 1 is as stored, 2 mirrors
// left to right, 3 turns half round, 4 mirrors top to bottom, 5 transposes
// (stored row 0 becomes the left column), 6 turns a quarter clockwise, 7
// transposes the other way (stored row 0 becomes the right column, read
// upwards), 8 turns a quarter anticlockwise. 5..8 swap width and height.
// Every pixel model keeps its samples and palette. Other values, or an
// invalid picture, are an error.
base::Result<Image> ApplyOrientation(const Image& image, int orientation);

}  // namespace img

#endif  // IMG_ORIENTATION_H_
