// The log channel lives with the judge, which writes most of its lines; this name stays for the
// programs that set its backend.
#pragma once

#include "judge/filter_log.h"
