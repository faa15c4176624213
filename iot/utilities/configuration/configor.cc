#include "iot/utilities/configuration/configor.h"
