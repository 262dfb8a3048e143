#include "builder/flux_images.h"
