// paths.cpp - the tables of api.h.
#include "api.h"

#include "orvanet.h"

namespace orvanet_test {

Api exported_api() {
  return Api{"exported", VectToMat, MatToVect, Forward,    NormaliseF0, CalculF0, sumFPi,         Normalise,
             CalculF,    Backward,  CalculTauN, sumFPi2, CalculG,     CalculSommeTau, CalculTau};
}

std::vector<Api> compiled_paths() { return {exported_api()}; }

}  // namespace orvanet_test
