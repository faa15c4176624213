#include "iot/utilities/configuration/layout.h"
