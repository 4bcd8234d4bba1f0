"""The Python side of tessera's log lines (log.cpp runs it once): the default
output of the "tessera" logger, and the writer thread's loop.
"""

import logging
import sys
import threading


class StdoutHandler(logging.StreamHandler):
    """Writes to sys.stdout as it is at each line, as print does."""

    @property
    def stream(self):
        return sys.stdout

    @stream.setter
    def stream(self, value):
        pass

    def handleError(self, record):
        pass  # output that cannot be written (closed, its reader gone) is dropped


def configure():
    logger = logging.getLogger("tessera")
    if not logger.handlers and logger.level == logging.NOTSET:
        logger.addHandler(StdoutHandler())
        logger.setLevel(logging.INFO)
        logger.propagate = False


def emit(item):
    # Items: (logger name, level, text), or an Event set once what came before it is out.
    try:
        if type(item) is tuple:
            logging.getLogger(item[0]).log(item[1], item[2])
        else:
            item.set()
    except Exception:
        pass


def write(queue, dropped):
    while True:
        emit(queue.get())
        if queue.empty() and (notice := dropped()) is not None:
            emit(notice)


def flush(put, timeout):
    done = threading.Event()
    put(done)
    return done.wait(timeout)
