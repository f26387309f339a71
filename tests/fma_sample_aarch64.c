/* Fused multiply-adds on purpose for AArch64, vector and scalar: the object, built by clang for
   that target on any host, on which the check for fused instructions must find fmla and
   fnmsub. */
typedef double pair __attribute__((vector_size(16)));

pair fusedPair(pair a, pair b, pair c) { return a * b + c; }

double fusedScalar(double a, double b, double c) { return a * b - c; }
