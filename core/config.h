// Configuration store: keys and values (each under 100 characters) kept in
// memory and committed to flash.
#pragma once
#include "core/configparam.h"
