"""Model hub names in place of model paths, resolved through the hub's client
(here a stand-in for huggingface_hub that serves a few repositories)."""
import os
import sys
import types

import pytest

import timbre
from timbre import _hub


class EntryNotFoundError(Exception):
    pass


@pytest.fixture
def hub(tmp_path, monkeypatch):
    """A stand-in huggingface_hub: repositories of files; records each request."""
    repositories = {
        "acme/new": {"config.json": b"{}", "model.safetensors": b"weights"},
        "acme/old": {"config.json": b"{}", "pytorch_model.bin": b"weights"},
        "acme/bare": {"config.json": b"{}"},
        "acme/broken": {},
    }
    requests = []

    def hf_hub_download(repository, name):
        requests.append((repository, name))
        if repository == "acme/down":
            raise OSError("the hub answered 503")
        if name not in repositories.get(repository, {}):
            raise EntryNotFoundError(f"{repository} has no {name} (404)")
        folder = tmp_path / "cache" / repository.replace("/", "--") / "snapshots" / "abc"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(repositories[repository][name])
        return str(folder / name)

    module = types.ModuleType("huggingface_hub")
    module.hf_hub_download = hf_hub_download
    errors = types.ModuleType("huggingface_hub.errors")
    errors.EntryNotFoundError = EntryNotFoundError
    module.errors = errors
    monkeypatch.setitem(sys.modules, "huggingface_hub", module)
    monkeypatch.setitem(sys.modules, "huggingface_hub.errors", errors)
    return requests


@pytest.mark.parametrize(
    "value, is_name",
    [
        ("acme/new", True),
        ("facebook/wav2vec2-base-960h", True),
        ("acme/new/model.safetensors", False),
        ("model.pt", False),
        ("../model", False),
        ("acme/..", False),
        ("/acme/new", False),
        (b"acme/new", False),
    ],
)
def test_hub_names_are_told_from_paths(value, is_name):
    assert _hub.looks_like_hub_name(value) == is_name


def test_an_existing_path_is_never_a_hub_name(tmp_path, monkeypatch, hub):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "acme").mkdir()
    (tmp_path / "acme" / "new").write_bytes(b"a checkpoint")
    assert _hub.resolved("acme/new") == "acme/new"
    assert hub == []


@pytest.mark.parametrize(
    "repository, fetched",
    [
        ("acme/new", ["config.json", "model.safetensors"]),
        ("acme/old", ["config.json", "model.safetensors", "pytorch_model.bin"]),
    ],
)
def test_a_hub_name_becomes_the_folder_of_its_config_and_weights(hub, repository, fetched):
    folder = _hub.resolved(repository)
    assert hub == [(repository, name) for name in fetched]
    assert os.path.isfile(os.path.join(folder, "config.json"))
    assert os.path.isfile(os.path.join(folder, fetched[-1]))


@pytest.mark.parametrize(
    "repository, words",
    [
        ("acme/bare", ["acme/bare", "model.safetensors", "pytorch_model.bin"]),
        ("acme/broken", ["acme/broken", "config.json"]),
        ("acme/down", ["acme/down", "config.json", "503"]),
    ],
)
def test_a_repository_without_a_model_names_what_it_lacks(hub, repository, words):
    with pytest.raises(timbre.TimbreError) as raised:
        _hub.resolved(repository)
    assert raised.value.status == timbre.Status.IO
    for word in words:
        assert word in str(raised.value)


def test_without_the_hub_client_a_name_says_how_to_get_it(monkeypatch):
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)
    with pytest.raises(timbre.TimbreError) as raised:
        timbre.WavLM("acme/new")
    assert raised.value.status == timbre.Status.UNSUPPORTED
    assert "timbre[hub]" in str(raised.value)


def test_wavlm_loads_the_folder_a_name_stands_for(hub):
    with pytest.raises(timbre.TimbreError) as raised:
        timbre.WavLM("acme/new")  # the stand-in's weights are no network
    assert ("acme/new", "config.json") in hub
    assert os.path.join("acme--new", "snapshots", "abc") in str(raised.value)
