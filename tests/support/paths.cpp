// paths.cpp - the tables of api.h.
//
// Each instruction-set path is reached through the library's internal
// functions that take the path as an argument (src/dispatch.h); functions
// with a single implementation appear as exported. The reference's table
// is in reference.cpp.
#include "api.h"

#include "dispatch.h"
#include "orvanet.h"

namespace orvanet_test {

namespace {

using orvanet::Isa;

template <Isa I>
void forward_on(double *Emis, const double *Init, double *Pi, const std::int32_t *n, const std::int32_t *K,
                double *F) {
  orvanet::forward(I, Emis, Init, Pi, n, K, F);
}
template <Isa I>
double normalise_on(double **Pi, double **Emis, double **F, std::int32_t K, std::int32_t t) {
  return orvanet::normalise(I, Pi, Emis, F, K, t);
}
template <Isa I>
void calcul_f_on(double **Pi, double **Emis, double **F, std::int32_t K, std::int32_t n) {
  orvanet::calcul_f(I, Pi, Emis, F, K, n);
}
template <Isa I>
void backward_on(double *F, double *Pi, const std::int32_t *n, const std::int32_t *K, double *Tau, double *G) {
  orvanet::backward(I, F, Pi, n, K, Tau, G);
}
template <Isa I>
void calcul_g_on(double **Pi, double **F, std::int32_t K, std::int32_t n, double **G) {
  orvanet::calcul_g(I, Pi, F, K, n, G);
}
template <Isa I>
void calcul_tau_on(double **Pi, double **F, std::int32_t K, std::int32_t n, double **G, double **Tau) {
  orvanet::calcul_tau(I, Pi, F, K, n, G, Tau);
}

// The initialisers are positional and must follow the field order of Api. The compiler catches
// most slips because the signatures differ, but sumFPi and sumFPi2 share one type, so swapping
// those two would go unnoticed.
template <Isa I>
Api path_api(const char *name) {
  return Api{name,           VectToMat,        MatToVect,      forward_on<I>,    NormaliseF0,
             CalculF0,       sumFPi,           normalise_on<I>, calcul_f_on<I>,  backward_on<I>,
             CalculTauN,     sumFPi2,          calcul_g_on<I>, CalculSommeTau,   calcul_tau_on<I>};
}

}  // namespace

Api exported_api() {
  return Api{"exported", VectToMat, MatToVect, Forward,    NormaliseF0, CalculF0, sumFPi,         Normalise,
             CalculF,    Backward,  CalculTauN, sumFPi2, CalculG,     CalculSommeTau, CalculTau};
}

// The portable table is added unconditionally, so the result has at least two entries, with the
// exported one at index 0.
std::vector<Api> compiled_paths() {
  std::vector<Api> paths{exported_api(), path_api<Isa::portable>("portable")};
#if ORVANET_HAVE_AVX2
  // Two conditions apply: the macro keeps the avx2 instantiation out of builds without that path,
  // and the run-time test withholds the table from a CPU that cannot execute it.
  if (orvanet::isa_runs_here(Isa::avx2)) paths.push_back(path_api<Isa::avx2>("avx2"));
#endif
  return paths;
}

}  // namespace orvanet_test
