// digest_paths.cpp - the tables of tests/support/api.h for a digest linked
// against an installed liborvanet, which exports only its fourteen
// functions: one table, the exported functions (each call picks its
// kernels from the CPU). Used by the Python stage on the copy that
// `pip install` puts inside the package.
//
// Contents: exported_api(), compiled_paths().
#include "api.h"

#include "orvanet.h"

namespace orvanet_test {

Api exported_api() {
  return Api{"exported", VectToMat, MatToVect, Forward,    NormaliseF0, CalculF0, sumFPi,         Normalise,
             CalculF,    Backward,  CalculTauN, sumFPi2, CalculG,     CalculSommeTau, CalculTau};
}

std::vector<Api> compiled_paths() { return {exported_api()}; }

}  // namespace orvanet_test
