#include "formats/track.h"
