// This module's device image, registered before the program entry runs.
#include "device/kernels/module_image.h"

namespace {
[[gnu::init_priority(vortrace::output_image_priority)]] const vortrace::module_image image;
}  // namespace
