// The file cache lies below the datastore model that shares its folder name.
#include "data/datastore.h"
