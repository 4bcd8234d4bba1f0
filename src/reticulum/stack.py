"""The Reticulum layer's own Python (stack.cpp runs it once, in a namespace of its own).

keep_exit_status(rns): attached to a shared instance, a program's local
interface is detached by the stack's exit handler as the program ends; the
interface's reading thread then sees its socket close and ends the process
through RNS.exit() (os._exit, status 0), racing the status the program exits
with. Once the main thread has finished, the program's own exit is under way
(the stack's exit handler runs in it): RNS.exit() from another thread then
returns instead, and that thread ends.

start(rns, config_dir, level): the stack ends the process (RNS.panic, status
255) when it cannot start: an interface it cannot make (a port another
program holds), a configuration it cannot read; it logs why first, a
traceback included. While it starts, its log is held back and its panic on
this thread raises StartFailed, whose text says why in one line; once it is
up, what it logged is printed as it would have been.

announce_receiver(receive): the stack counts the parameters of an announce
handler's received_announce to learn what it takes, and a compiled function
shows only (*args, **kwargs): a function with the three names stands in front
of it.
"""

import errno
import re
import sys
import threading


def keep_exit_status(rns):
    stack_exit = getattr(rns, "exit", None)
    if stack_exit is None or getattr(stack_exit, "keeps_exit_status", False):
        return

    def exit(code=0):
        if threading.current_thread() is not threading.main_thread() and not threading.main_thread().is_alive():
            return
        stack_exit(code)

    exit.keeps_exit_status = True
    rns.exit = exit


class StartFailed(Exception):
    pass


PREFIX = re.compile(r"^\[[^]]*\] \[[^]]*\]\s*")  # the stack's time and level
INTERFACE = re.compile(r'The interface ("[^"]*") could not be created')


def reason(held, error):
    names = [m.group(1) for m in map(INTERFACE.search, held) if m]
    errors = [PREFIX.sub("", line) for line in held if "[Error]" in line or "[Critical]" in line]
    text = "Reticulum could not start" + (f" interface {names[0]}" if names else "")
    text += f": {error if error is not None else (errors[-1] if errors else 'it gave up')}"
    if isinstance(error, OSError) and error.errno == errno.EADDRINUSE:
        text += (" (is another program running on this configuration? Give each program its own,"
                 " or let them share one instance: share_instance = Yes)")
    return text


def start(rns, config_dir, level):
    held = []
    starting = threading.get_ident()
    panic = rns.panic

    def refuse():
        if threading.get_ident() != starting:
            panic()
        raise StartFailed(reason(held, sys.exc_info()[1]))

    rns.panic = refuse
    try:
        instance = rns.Reticulum(config_dir, level, logdest=held.append)
    finally:
        rns.panic = panic
        rns.logdest = rns.LOG_STDOUT
    for line in held:
        print(line, flush=True)
    return instance


def announce_receiver(receive):
    def received_announce(destination_hash, announced_identity, app_data):
        receive(destination_hash, announced_identity, app_data)

    return received_announce
