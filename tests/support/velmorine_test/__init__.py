"""What the Python tests and benchmarks share: programs run in the background with their output
read line by line (processes), WAV files (wav), the plug-in's port and the kernel's socket tables
(ports), the wire numbers with packet and frame builders (wire), a fake server that misbehaves on
purpose (fake_server), the tools as the tests run them (tools), the stream as the app receives it
(stream), our Windows host under Wine (wine), the packages in dist/ (packages), and a private JACK
server with its recorder (jack_server, jack_record); the product's name, maker and version as CMake
states them (product).

CTest puts this folder on PYTHONPATH (velmorine_add_python_test); tests import these modules and
never one another."""
