// What the tests share, in four parts: in-memory files, the product driven
// over them, the references it is held to, and the random cases drawn.
#pragma once

#include "drivers.h"
#include "memory_files.h"
#include "random_cases.h"
#include "references.h"
