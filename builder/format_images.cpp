#include "builder/format_images.h"
