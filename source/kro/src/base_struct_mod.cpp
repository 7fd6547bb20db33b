// Type declarations only.
#include "base_struct_mod.h"
