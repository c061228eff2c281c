// SPDX-License-Identifier: MIT
// Double arithmetic that gives the same bits whatever the compiler's
// floating-point evaluation mode: each result is the one IEEE double
// operation's, rounded to nearest, even where the compiler would otherwise
// keep wider intermediates (x87).
#pragma once

double fits_add(double a, double b);
double fits_sub(double a, double b);
double fits_mul(double a, double b);
double fits_div(double a, double b);
