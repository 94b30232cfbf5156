library(testthat)
library(orvanet)
test_check("orvanet")
