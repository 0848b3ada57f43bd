#include "baker.h"
