import importlib.metadata

import voq


def test_package_metadata_and_module_agree_on_the_version():
    # Both come from the one version in CMakeLists.txt.
    assert importlib.metadata.version("voq") == voq.__version__
