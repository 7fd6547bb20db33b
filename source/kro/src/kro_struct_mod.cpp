// Type declarations only.
#include "kro_struct_mod.h"
