// family.h - an emission family as one row of a table of operations, and
// the helpers that the rows share.
//
// Contents: FreeKind, FreeParams (a family's free parametrisation and
// score, for standard errors), Family (the row: sizes, parameter and data
// checks, log-densities, weighted sums, M-step, recentring, start,
// ordering key, draw, free parametrisation), family_of (the table's lookup), finite_nonneg, observed_count,
// observed_indices, clamp_shape, Column and column_moments (a column's observed
// summary), gaussian_column, QuantileBins (the quantile starts, and
// fill_one_column for the families of one column), the
// emission priors' M-steps and log-densities (gaussian_mstep_prior,
// gaussian_log_prior, poisson_mstep_prior, poisson_log_prior, and the
// spherical Gaussian's sph_mstep_prior, sph_log_prior).
//
// Each family lives in its own file (family_<name>.cpp) and defines one
// Family; families.cpp lists them and dispatches every public function
// through the row of the model's family. Adding a family is its file and
// its row in that list.
#ifndef ORVANET_MODELS_FAMILY_H
#define ORVANET_MODELS_FAMILY_H

#include <cstddef>
#include <cstdint>

#include "internal.h"
#include "orvanet_models.h"
#include "random.h"

namespace orvanet_models {

// How each of a family's params is carried to a free (unconstrained)
// parameter, one for one.
enum FreeKind : std::int32_t {
  FREE_IDENTITY = 0,  // theta = the parameter (a mean)
  FREE_LOG = 1,       // theta = log of a positive parameter
  FREE_LOGIT = 2,     // theta = log(p / (1 - p)) of a probability
};

// A family's free parametrisation and its complete-data score, for the
// observed information of standard_errors.cpp. Either every param is a
// probability of K rows of dim entries summing to 1 (prob_rows: each row
// takes the logits of its entries against its largest, as the chain's
// rows, scored from the family's first K x dim statistics as counts), or
// each param i maps to one free parameter through kind(K, dim, i).
struct FreeParams {
  bool prob_rows;
  // How param i maps to its free parameter.
  FreeKind (*kind)(std::int32_t K, std::int32_t dim, std::int64_t i);
  // The distance over which param i's free parameter changes the
  // log-likelihood markedly (a mean: its state's standard deviation).
  double (*scale)(const orvanet_model *model, std::int64_t i);
  // Whether param i sits on the boundary of its space (held fixed).
  bool (*boundary)(const orvanet_model *model, std::int64_t i);
  // g[i] = the derivative of the expected complete-data log-likelihood in
  // param i's free parameter, from the family's statistics `stats` summed
  // at `model` (Fisher's identity: the log-likelihood's gradient). Every
  // param is written.
  void (*score)(const orvanet_model *model, const double *stats, double *g);
  // Writes param i's name ("mean[k,c]", ...) to buf (size > 0).
  void (*name)(std::int32_t K, std::int32_t dim, std::int64_t i, char *buf, std::size_t size);
};

struct Family {
  std::int32_t id;  // the ORVANET_* value of the family
  // The parameters are param_blocks arrays one after the other, each of K
  // rows of params_size(1, dim) / param_blocks doubles (row k belonging to
  // state k); reordering states moves those rows.
  std::int32_t param_blocks;
  // The family's sums are centred on K x obs_width(dim) centres and its
  // M-step takes obs_width(dim) variance floors (the Gaussian's).
  bool centred;
  // The number of doubles in params; 0 for a dim the family refuses (K >= 1,
  // dim >= 1 on entry).
  std::int64_t (*params_size)(std::int32_t K, std::int32_t dim);
  // How many doubles one observation takes in x.
  std::int32_t (*obs_width)(std::int32_t dim);
  // The number of the family's own statistics after the chain's.
  std::int64_t (*stats_size)(std::int32_t K, std::int32_t dim);
  // Whether the model's params are usable (the shape and the chain already
  // checked).
  bool (*params_valid)(const orvanet_model *model);
  // Whether an observed (not NaN) value lies in the family's support.
  bool (*value_ok)(double v, std::int32_t dim);
  // logp[t][k] for n observations (0 for a wholly missing one), or
  // ORVANET_ERR_DATA with the first bad observation at *where.
  int (*log_likelihoods)(const orvanet_model *model, std::int32_t n, const double *x, double *logp,
                         std::int64_t *where);
  // Adds the weighted sums of one sequence to `sums` (see family_accumulate
  // in internal.h).
  void (*accumulate)(const orvanet_model *model, std::int32_t n, const double *x, const double *w,
                     const double *centre, double *sums);
  // The M-step from summed `sums` (see family_mstep in internal.h).
  int (*mstep)(const orvanet_model *model, const double *sums, const double *centre, const double *var_floor,
               orvanet_model *out);
  // Whether the centred sums must be taken again about new centres (see
  // orvanet_recentre); nullptr for a family whose sums are not centred.
  // Arguments checked, `next_centre` not NULL; *needed is 0 on entry.
  int (*recentre)(const orvanet_model *model, const double *sums, const double *centre, const double *var_floor,
                  double *next_centre, std::int32_t *needed);
  // The start of params from the n_total observations x (data checked by
  // value_ok, n_total >= K), for restart `restart` with `rng` seeded for it
  // (after the chain's start has drawn from it).
  int (*init)(orvanet_model *out, std::int64_t n_total, const double *x, std::int32_t restart, Rng &rng,
              std::int64_t *where);
  // The key that orders the states (ascending), or nullptr: the states keep
  // the fit's order.
  double (*order_key)(const orvanet_model *model, std::int32_t k);
  // Draws one observation of state k into out[0 .. obs_width).
  void (*draw)(const orvanet_model *model, std::int32_t k, Rng &rng, double *out);
  // What the observed information needs (standard_errors.cpp), or nullptr:
  // the family has no standard errors.
  const FreeParams *free;
};

// Conjugate priors on the emission parameters (section 17 of the header):
// the MAP M-step from the family's summed `sums` (the maximum-likelihood
// bits when every prior value is 0), and the prior's log-density up to its
// constant. `model` is the model before the step.
int gaussian_mstep_prior(const orvanet_model *model, const double *sums, const double *centre,
                         const double *var_floor, const orvanet_fit_options *o, orvanet_model *out);
double gaussian_log_prior(const orvanet_model *model, const orvanet_fit_options *o);
int poisson_mstep_prior(const orvanet_model *model, const double *sums, const orvanet_fit_options *o,
                        orvanet_model *out);
double poisson_log_prior(const orvanet_model *model, const orvanet_fit_options *o);
int sph_mstep_prior(const orvanet_model *model, const double *sums, const double *centre, const double *var_floor,
                    const orvanet_fit_options *o, orvanet_model *out);
double sph_log_prior(const orvanet_model *model, const orvanet_fit_options *o);

// The row of family `id`, or nullptr for an unknown one (families.cpp).
const Family *family_of(std::int32_t id);

// The rows, one a file.
extern const Family kGaussianFamily;
extern const Family kPoissonFamily;
extern const Family kCategoricalFamily;
extern const Family kNegbinFamily;
extern const Family kGammaFamily;
extern const Family kBernoulliFamily;
extern const Family kGaussianFullFamily;
extern const Family kGaussianTiedFamily;
extern const Family kGaussianSphericalFamily;
extern const Family kGmmDiagFamily;
extern const Family kGmmFullFamily;

// v kept within [ORVANET_SHAPE_MIN, ORVANET_SHAPE_MAX] (NaN gives the
// minimum).
inline double clamp_shape(double v) {
  return v <= ORVANET_SHAPE_MAX ? (v >= ORVANET_SHAPE_MIN ? v : ORVANET_SHAPE_MIN) : (v > 0.0 ? ORVANET_SHAPE_MAX : ORVANET_SHAPE_MIN);
}

// Whether v[0..count-1] are all finite and non-negative (NaN fails).
bool finite_nonneg(const double *v, std::size_t count);

// The number of observed values among v[0..count-1].
std::int32_t observed_count(const double *v, std::int32_t count);

// Writes the indices of the observed values among v[0..count-1] to
// `index`, in ascending order (without a branch per value), and returns
// their number. A partly observed row then sums over those indices alone,
// in the order of the dimensions: the same totals, bit for bit, as a loop
// that skips the missing values.
std::int32_t observed_indices(const double *v, std::int32_t count, std::int32_t *index);

// Mean and variance of the observed values of a column, with their
// smallest and largest and their number (see column_moments).
struct Column {
  double mean, variance, lo, hi;
  std::int64_t observed;
  // Not constant, yet a variance below the smallest normal double (it
  // underflowed): a spread that a double cannot hold.
  bool underflows() const;
};

// Column q of the n x d array x, its missing values left out.
Column column_moments(std::int64_t n, std::int32_t d, std::int32_t q, const double *x);

// ORVANET_OK; ORVANET_ERR_DIM_MISSING (with the dimension q at *where) when
// no value of a column is observed; or ORVANET_ERR_RANGE (the same) when a
// Gaussian column's spread is not one a double can hold: a variance that is
// not finite, or below DBL_MIN for values that are not all equal.
int gaussian_column(const Column &c, std::int32_t q, std::int64_t *where);

// The quantile start of a column: its observed values cut into K bins at
// K - 1 values of the data, restart 0 at the quantiles k / K, later
// restarts at uniformly drawn quantiles (K - 1 draws from rng). Bin k holds
// the values v with cut[k] <= v < cut[k+1]; after fill(), count[k] is its
// number of values, mean[k] their mean (kept within their range; an empty
// bin's is its lower cut, or cut[1] for bin 0) and dev[k] the sum of their
// squared deviations from it, each summed in the order of the data.
// Defined by values alone, the bins and their sums do not depend on how the
// quantiles were found.
class QuantileBins {
 public:
  explicit QuantileBins(std::int32_t K);
  bool ok() const { return store_.ok(); }
  // Column q of the n_total x w array x (at least one value observed).
  // ORVANET_OK, or ORVANET_ERR_NO_MEMORY when the quantiles' counts cannot
  // be had.
  int fill(std::int64_t n_total, std::int32_t w, std::int32_t q, const double *x, std::int32_t restart,
            Rng &rng);
  // The start of a family of one column (Poisson, negative binomial,
  // gamma): the column's moments into *column, then fill() on it.
  // ORVANET_ERR_DIM_MISSING (*where 0) when no value is observed,
  // ORVANET_ERR_RANGE when the column's variance is not finite, else as
  // fill().
  int fill_one_column(std::int64_t n_total, const double *x, std::int32_t restart, Rng &rng,
                      std::int64_t *where, Column *column);
  double *cut, *count, *mean, *dev;

 private:
  std::int32_t K_;
  Buffer<double> store_;
  double *lo_, *hi_;
};

}  // namespace orvanet_models

#endif  // ORVANET_MODELS_FAMILY_H
