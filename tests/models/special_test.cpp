// special_test.cpp - det_lgamma, det_digamma, det_trigamma, det_log1p and
// the differences det_log_rising, det_digamma_difference, det_trigamma_difference
// against 50-digit reference values, at their special values, and
// det_lgamma against the C library's long double lgamma on a sweep.
//
// Contents: the reference table (values from mpmath at 50 digits, printed
// to 20: log Gamma, psi and psi' at 38 points from 1e-300 to 1e300, the
// roots of lgamma and digamma and the points where the recurrence hands
// over to the series among them), the stated bound 2e-14 * max(1, |f|),
// special values, log1p near 0, the sweep; the differences f(x + r) - f(r)
// against the same source.
#include "detmath.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "bits.h"

namespace {

using orvanet_models::det_digamma;
using orvanet_models::det_lgamma;
using orvanet_models::det_log1p;
using orvanet_models::det_trigamma;
using orvanet_test::SplitMix64;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The bound that detmath.h states.
constexpr long double kBound = 2e-14L;

struct Reference {
  double x;
  long double lgamma, digamma, trigamma;
};

const Reference kReference[] = {
    {1e-300, 690.77552789821370518L, -9.9999999999999997494e+299L, 9.9999999999999994988e+599L},
    {1e-20, 46.051701859880913735L, -1.0000000000000000549e+20L, 1.0000000000000001097e+40L},
    {3e-09, 19.624653546546654484L, -333333333.91054899552L, 111111111111111114.23L},
    {1e-05, 11.512919692895825626L, -100000.57719921567289L, 10000000001.64490839L},
    {0.001, 6.9071788853838536617L, -1000.5755719318102797L, 1000001.6425331958273L},
    {0.1, 2.252712651734205902L, -10.423754940411076232L, 101.4332991507927477L},
    {0.37757147698167315, 0.85601901209595306029L, -2.7331391847162586863L, 8.0625879092356343977L},
    {0.5, 0.57236494292470008707L, -1.9635100260214234794L, 4.9348022005446793094L},
    {0.9999, 0.000057729791561193862808L, -0.57738017032986912366L, 1.6451745107027035599L},
    {1.0, 0.0L, -0.57721566490153286061L, 1.6449340668482264365L},
    {1.0001, -0.000057713342220471268005L, -0.57705118351433486812L, 1.644693687933144353L},
    {1.3063015973212382, -0.10921851151106427302L, -0.16206697632492521202L, 1.1267485921642660178L},
    {1.4616321449683622, -0.1214862905358496081L, -9.2412655217294275168e-17L, 0.967672245447621255L},
    {1.5, -0.12078223763524522235L, 0.036489973978576520559L, 0.93480220054467930942L},
    {1.6088542990920882, -0.11144213503134112368L, 0.13362081381706661277L, 0.85224550099702016585L},
    {1.9991224016997164, -0.00037078641106746880882L, 0.42221818638200287202L, 0.64528890674848602808L},
    {2.0, 0.0L, 0.42278433509846713939L, 0.64493406684822643647L},
    {2.0001, 0.000042281658112919946317L, 0.42284882648466538607L, 0.64489365793714374133L},
    {2.5, 0.28468287047291915963L, 0.70315664064524318723L, 0.49035775610023486497L},
    {3.0, 0.69314718055994530942L, 0.92278433509846713939L, 0.39493406684822643647L},
    {5.5, 3.9578139676187162939L, 1.6110931485817511237L, 0.19934238698962765913L},
    {7.25, 7.0521854507385394449L, 1.9104535268837360284L, 0.14787923315893216965L},
    {10.0, 12.801827480081469611L, 2.2517525890667211076L, 0.10516633568168574612L},
    {11.99, 17.477885575426185546L, 2.4417922836683348851L, 0.086977410486987569744L},
    {12.0, 17.502307845873885839L, 2.4426616799758120167L, 0.08690187287176839075L},
    {12.5, 18.734347511936445702L, 2.4851956512749120482L, 0.083285224601578370444L},
    {20.0, 39.339884187199494036L, 2.9705239922421490509L, 0.051270822935203119832L},
    {50.5, 146.51925549072062722L, 3.9120396709283919846L, 0.019999333426637159775L},
    {100.0, 359.13420536957539878L, 4.6001618527380874002L, 0.010050166663333571395L},
    {1000.0, 5905.2204232091812118L, 6.9072551956488120521L, 0.0010005001666666333334L},
    {12345.678, 103959.91990554605982L, 9.4210208207417608775L, 0.000081003287231112069147L},
    {100000.0, 1051287.7089736568949L, 11.512920464961895087L, 0.000010000050000166666667L},
    {100000000.0, 1742068066.1038347093L, 18.420680738952365464L, 1.0000000050000000167e-8L},
    {1000000000000.0, 26631021115915.651636L, 27.631021115928048208L, 1.0000000000005e-12L},
    {1000000000000000.0, 33538776394910668.91L, 34.53877639491068476L, 1.0000000000000005e-15L},
    {1e+20, 4.505170185988091368e+21L, 46.05170185988091368L, 1.0e-20L},
    {1e+100, 2.2925850929940457206e+102L, 230.25850929940456842L, 9.999999999999999841e-101L},
    {1e+300, 6.8977552789821374147e+302L, 690.77552789821370526L, 9.999999999999999475e-301L},
};

// The differences f(x + r) - f(r), from the same source: counts on both
// sides of the direct sums (8, 32) and dispersions on both sides of 12.
struct Difference {
  double x, r;
  long double log_rising, digamma, trigamma;
};

const Difference kDifferences[] = {
    {0.0, 1.0, 0.0L, 0.0L, 0.0L},
    {1.0, 1e-08, -18.420680743952365451L, 99999999.999999997908L, -9999999999999999.5815L},
    {3.0, 0.326860300267591, 0.0091129075325772985598L, 4.2428335102203189918L, -10.112694159379484979L},
    {7.0, 12.0, 18.893137362159167737L, 0.47523073331896861309L, -0.032860966834072196127L},
    {8.0, 11.99, 21.832295935830167067L, 0.52821886889342906661L, -0.035680292852145703735L},
    {8.0, 12.0, 21.837576341325608197L, 0.52786231226633703414L, -0.035631049936565270919L},
    {9.0, 2.772194114330359e-05, 0.11139188715446167795L, 36075.227846860828843L, -1301225981.540436493L},
    {31.0, 1000000.0, 428.2812922921650693L, 0.00003099953500945478378L, -3.0999070028364135126e-11L},
    {32.0, 1000000.0, 442.09683384964885334L, 0.00003199950401041575399L, -3.1999008031247015967e-11L},
    {32.0, 11.0, 102.66746882666955624L, 1.3977745526800848522L, -0.071638009262051463153L},
    {142.0, 0.3231807488107295, 560.75216240313229523L, 8.1920419971191249719L, -10.674396342773462293L},
    {1070.0, 312.76941007665664, 7132.2226173038284375L, 1.4876152129597247969L, -0.0024789123083437177937L},
    {60279.0, 18603078.50660606, 1009097.9470597548028L, 0.0032350318751497126244L, -1.7361668840461999653e-10L},
    {100000.0, 100000000.0, 1842118.0572371480498L, 0.00099950033807853817846L, -9.9900100898601902593e-12L},
};

// |got - exact| / max(1, |exact|); 0 when both are the same infinity.
long double error(double got, long double exact) {
  const double rounded = static_cast<double>(exact);
  if (std::isinf(rounded) || std::isinf(got)) return got == rounded ? 0.0L : kInf;
  return std::fabs(static_cast<long double>(got) - exact) / std::fmax(1.0L, std::fabs(exact));
}

TEST(Special, AgreeWithTheReferenceValues) {
  for (const Reference &r : kReference) {
    EXPECT_LE(error(det_lgamma(r.x), r.lgamma), kBound) << "lgamma(" << r.x << ")";
    EXPECT_LE(error(det_digamma(r.x), r.digamma), kBound) << "digamma(" << r.x << ")";
    EXPECT_LE(error(det_trigamma(r.x), r.trigamma), kBound) << "trigamma(" << r.x << ")";
  }
}

TEST(Special, DifferencesAgreeWithTheReferenceValues) {
  for (const Difference &d : kDifferences) {
    EXPECT_LE(error(orvanet_models::det_log_rising(d.x, d.r), d.log_rising), kBound) << d.x << ", " << d.r;
    EXPECT_LE(error(orvanet_models::det_digamma_difference(d.x, d.r), d.digamma), kBound) << d.x << ", " << d.r;
    EXPECT_LE(error(orvanet_models::det_trigamma_difference(d.x, d.r), d.trigamma), kBound) << d.x << ", " << d.r;
  }
  EXPECT_TRUE(std::isnan(orvanet_models::det_log_rising(-1.0, 1.0)));
  EXPECT_TRUE(std::isnan(orvanet_models::det_digamma_difference(1.0, 0.0)));
  EXPECT_TRUE(std::isnan(orvanet_models::det_trigamma_difference(kNaN, 1.0)));
}

TEST(Special, SpecialValues) {
  for (const double bad : {0.0, -0.0, -1.0, -kInf, kNaN}) {
    EXPECT_TRUE(std::isnan(det_lgamma(bad))) << bad;
    EXPECT_TRUE(std::isnan(det_digamma(bad))) << bad;
    EXPECT_TRUE(std::isnan(det_trigamma(bad))) << bad;
  }
  EXPECT_EQ(det_lgamma(kInf), kInf);
  EXPECT_EQ(det_digamma(kInf), kInf);
  EXPECT_EQ(det_trigamma(kInf), 0.0);
  // Gamma(1) = Gamma(2) = 1, to the bound's absolute part.
  EXPECT_LE(std::fabs(det_lgamma(1.0)), 2e-14);
  EXPECT_LE(std::fabs(det_lgamma(2.0)), 2e-14);
  // The smallest subnormal: -log of it, and the digamma's -1/x overflows.
  EXPECT_NEAR(det_lgamma(4.9406564584124654e-324), 744.44007192138126, 1e-12);
  EXPECT_EQ(det_digamma(4.9406564584124654e-324), -kInf);
}

TEST(Special, Log1pKeepsSmallArguments) {
  EXPECT_EQ(det_log1p(0.0), 0.0);
  EXPECT_EQ(det_log1p(1e-300), 1e-300);
  EXPECT_EQ(det_log1p(-1.0), -kInf);
  EXPECT_EQ(det_log1p(kInf), kInf);
  EXPECT_TRUE(std::isnan(det_log1p(-1.5)));
  EXPECT_TRUE(std::isnan(det_log1p(kNaN)));
  for (const double u : {1e-17, -3e-12, 1e-9, 2.5e-5, -0.3, 0.75, 3.0, 1e10, 1e300}) {
    const long double exact = std::log1p(static_cast<long double>(u));
    EXPECT_LE(std::fabs(det_log1p(u) - exact) / std::fabs(exact), 4 * DBL_EPSILON) << u;
  }
}

// Points spread evenly in log x over 1e-12 .. 1e6, against the C library's
// long double lgamma (where long double carries more bits than double).
TEST(Special, LgammaSweepAgainstTheCLibrary) {
  if (LDBL_MANT_DIG < 64) GTEST_SKIP() << "long double is a double here";
  SplitMix64 g{20261225};
  long double worst = 0.0L;
  for (int i = 0; i < 20000; ++i) {
    const double x = std::pow(10.0, -12.0 + 18.0 * g.unit());
    worst = std::fmax(worst, error(det_lgamma(x), std::lgamma(static_cast<long double>(x))));
  }
  std::printf("largest lgamma error on the sweep: %.3Lg\n", worst);
  EXPECT_LE(worst, kBound);
}

}  // namespace
