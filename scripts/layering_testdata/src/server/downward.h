// Points downwards: allowed.
#include "base/upward.h"
#include "data/store/store.h"
#include <vector>
