// SPDX-License-Identifier: MIT
// The batch's run over its list of names.
#pragma once

#include <string>

#include "batch.h"

// Converts the names of opts' share, as many at a time as opts and the
// memory allow, and lists the failures at the end. Returns the exit status:
// 0 when every image was converted or up to date, 1 when any failed; ended
// by INT, TERM or HUP, it stops its children, removes their temporaries,
// lists the failures so far and ends by the same signal. progname is the
// batch's own name for its messages. The names are taken over, and names
// is left empty.
int batch_run(const batch_options& opts, batch_names* names, const std::string& progname);
