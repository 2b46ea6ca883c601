// Points upwards: the check must report this line.
#include "server/helpers.h"
