"""The library's log lines in Python's logging."""
import logging
import threading

import pytest

import timbre


def library_records(caplog):
    return [record for record in caplog.records if record.name == "timbre"]


def test_failure_line_reaches_the_logger_as_an_error(caplog, tmp_path):
    path = tmp_path / "missing.pt"
    with caplog.at_level(logging.DEBUG, logger="timbre"):
        with pytest.raises(timbre.TimbreError):
            timbre.TorchScriptModel(path)
    errors = [r for r in library_records(caplog) if r.levelno == logging.ERROR]
    assert len(errors) == 1
    assert str(path) in errors[0].getMessage()


def test_lines_from_other_threads_reach_the_logger(caplog):
    with caplog.at_level(logging.DEBUG, logger="timbre"):
        worker = threading.Thread(target=lambda: pytest.raises(timbre.TimbreError, timbre.set_num_threads, -5))
        worker.start()
        worker.join()
    records = library_records(caplog)
    assert [r.levelno for r in records] == [logging.ERROR]
    assert records[0].thread == worker.ident
    assert "-5" in records[0].getMessage()


@pytest.mark.parametrize(
    "python_level, library_level",
    [(logging.DEBUG, 3), (logging.INFO, 2), (logging.WARNING, 1), (logging.ERROR, 0), (logging.CRITICAL, -1)],
)
def test_library_level_follows_the_logger(python_level, library_level):
    from timbre import _log

    logger = logging.getLogger("timbre")
    before = logger.level
    logger.setLevel(python_level)
    try:
        assert _log.library_level() == library_level
    finally:
        logger.setLevel(before)


class SpyLogger:
    """Stands for the "timbre" logger: reports a fixed level and keeps what the callback hands it."""

    def __init__(self, level):
        self.level = level
        self.lines = []

    def getEffectiveLevel(self):
        return self.level

    def log(self, level, _format, line):
        self.lines.append((level, line))


@pytest.mark.parametrize("logger_level, received", [(logging.ERROR, [logging.ERROR]), (logging.CRITICAL, [])])
def test_library_drops_what_the_logger_would(monkeypatch, tmp_path, logger_level, received):
    """Above ERROR the library sends no line at all: nothing is formatted for nobody."""
    from timbre import _log

    spy = SpyLogger(logger_level)
    monkeypatch.setattr(_log, "logger", spy)
    with pytest.raises(timbre.TimbreError):
        timbre.TorchScriptModel(tmp_path / "missing.pt")
    assert [level for level, _ in spy.lines] == received
