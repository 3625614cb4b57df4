"""PyVISA backend for the ztsock32 socket driver: ResourceManager('@ztsock').

    import pyvisa
    rm = pyvisa.ResourceManager("@ztsock")
    inst = rm.open_resource("TCPIP0::127.0.0.1::5025::SOCKET",
                            read_termination="\\n", write_termination="\\n")
    print(inst.query("*IDN?"))

See pyvisa_ztsock.highlevel for what the backend offers and how a resource
gets service requests (configure_resource with a control query).
"""

from .highlevel import ZtsockVisaIOError, ZtsockVisaLibrary

__version__ = "0.1.0"

WRAPPER_CLASS = ZtsockVisaLibrary

__all__ = ["WRAPPER_CLASS", "ZtsockVisaLibrary", "ZtsockVisaIOError"]
