# helper-progress.R - what a progressr handler receives from a call: its
# steps, messages and the number of steps it announced (the test is
# skipped without progressr).

progress_of <- function(code) {
  skip_if_not_installed("progressr")
  seen <- new.env()
  seen$steps <- numeric(0)
  seen$messages <- character(0)
  handler <- progressr::make_progression_handler("counting", enable = TRUE, times = Inf,
                                                 interval = 0, reporter = list(
    update = function(config, state, progression, ...) {
      seen$steps <- c(seen$steps, state$step)
      seen$messages <- c(seen$messages, paste(state$message, collapse = ""))
      seen$max <- config$max_steps
    }))
  value <- progressr::with_progress(code, handlers = handler, enable = TRUE)
  list(value = value, steps = seen$steps, messages = seen$messages, max = seen$max)
}

