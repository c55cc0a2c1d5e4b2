"""transformers models as one ZELK file: `save_pretrained` and `from_pretrained`.

The file holds the weights (tied ones once), `config.json` and `generation_config.json` as text
metadata under their file names, as `zelkio convert` stores them from a model folder, so a
converted folder loads the same way and converts back into a folder transformers reads.
"""

from __future__ import annotations

import contextlib
import copy
import json
import os
from collections.abc import Iterator
from typing import Any

from . import reading
from ._extras import require
from .errors import FormatError

torch = require("torch", "zelkio.transformers")
transformers = require("transformers", "zelkio.transformers")

__all__ = ["from_pretrained", "save_pretrained"]

CONFIG = "config.json"
GENERATION_CONFIG = "generation_config.json"


def save_pretrained(
    model: Any, path: str | os.PathLike[str], metadata: dict[str, Any] | None = None, **options: Any
) -> None:
    """Writes the transformers `model` to the ZELK file `path`: its state dict (tied weights stored
    once), its config and generation config; `metadata` is added, `options` as for `zelkio.save`."""
    from .saving import save

    config = copy.deepcopy(model.config)
    config.architectures = [type(model).__name__]  # the class from_pretrained builds, as transformers records it
    extra = {"format": "pt", CONFIG: config.to_json_string(use_diff=True)}
    generation = getattr(model, "generation_config", None)
    if generation is not None and model.can_generate():
        extra[GENERATION_CONFIG] = generation.to_json_string(use_diff=True)
    save(path, model.state_dict(), {**extra, **(metadata or {})}, **options)


def from_pretrained(
    path: str | os.PathLike[str],
    model_class: Any = None,
    *,
    device: str = "cpu",
    dtype: Any = None,
    strict: bool = True,
) -> Any:
    """The model saved in the ZELK file `path`, in eval mode: built from the stored config without
    allocating its weights (parameters on the meta device), then given the file's tensors
    (`load_state_dict(assign=True)`, decoded straight into `device`, floating ones cast to
    `dtype` when given) and its tied weights tied again. `model_class` is a transformers class or
    Auto class (default: the config's first architecture, else AutoModel). As transformers does,
    a file saved from a model with a head loads into its base model (the base model's prefix,
    "model." say, taken off the names) and a base model's file into a model with a head (the
    prefix put on). A parameter or buffer the file leaves unfilled raises RuntimeError naming it;
    with `strict`, so does a tensor of the file the model has no place for (a head's, loaded into
    its base model)."""
    with reading.open(path, framework="torch", device=device) as file:
        metadata = file.metadata()
        if CONFIG not in metadata:
            raise FormatError(f"{file.path}: holds no {CONFIG}; save it with zelkio.transformers.save_pretrained")
        config = _config(file.path, metadata[CONFIG])
        state = file.get_tensors()
    if dtype is not None:
        state = {name: value.to(dtype) if value.is_floating_point() else value for name, value in state.items()}
    model_class = model_class or _architecture(config)
    with _parameters_on_meta():
        model = model_class.from_config(config) if hasattr(model_class, "from_config") else model_class(config)
    result = model.load_state_dict(_keys_for(model, state), strict=False, assign=True)
    model.tie_weights()  # tied parameters the file holds once, or not at all, become one again
    missing = [name for name, value in _tensors(model) if value.is_meta]
    if missing or (strict and result.unexpected_keys):
        raise RuntimeError(
            f"{os.fspath(path)}: does not fit {type(model).__name__}: "
            f"missing {missing or 'nothing'}, unexpected {list(result.unexpected_keys) or 'nothing'}"
        )
    if GENERATION_CONFIG in metadata and getattr(model, "generation_config", None) is not None:
        model.generation_config = transformers.GenerationConfig.from_dict(json.loads(metadata[GENERATION_CONFIG]))
    return model.eval()


def _keys_for(model: Any, state: dict[str, Any]) -> dict[str, Any]:
    """`state` with the base model's prefix taken off its names when only they have it, or put on
    when only the model's names have it; else as it is."""
    prefix = getattr(model, "base_model_prefix", "") + "."
    if prefix == ".":
        return state
    in_file = any(name.startswith(prefix) for name in state)
    in_model = any(name.startswith(prefix) for name, _ in _tensors(model))
    if in_file and not in_model:
        return {name.removeprefix(prefix): value for name, value in state.items()}
    if in_model and not in_file:
        return {prefix + name: value for name, value in state.items()}
    return state


def _config(path: str, text: Any) -> Any:
    try:
        values = json.loads(text)
        return transformers.AutoConfig.for_model(**values)
    except (TypeError, ValueError, KeyError) as error:
        raise FormatError(f"{path}: {CONFIG} is not a transformers config ({error})") from None


def _architecture(config: Any) -> Any:
    names = getattr(config, "architectures", None) or []
    named = getattr(transformers, names[0], None) if names else None
    return named or transformers.AutoModel


def _tensors(model: Any) -> Iterator[tuple[str, Any]]:
    yield from model.named_parameters(remove_duplicate=False)
    yield from model.named_buffers(remove_duplicate=False)


@contextlib.contextmanager
def _parameters_on_meta() -> Iterator[None]:
    """Parameters made in the block live on the meta device (no memory, no initialisation kept);
    buffers are made as usual, so those computed at construction (rotary frequencies) are real."""
    register = torch.nn.Module.register_parameter

    def register_on_meta(module: Any, name: str, parameter: Any) -> None:
        register(module, name, parameter)
        if parameter is not None:
            kind = type(parameter)
            module._parameters[name] = kind(parameter.to("meta"), requires_grad=parameter.requires_grad)

    torch.nn.Module.register_parameter = register_on_meta
    try:
        with _no_init():
            yield
    finally:
        torch.nn.Module.register_parameter = register


def _no_init() -> contextlib.AbstractContextManager:
    """transformers' switch that skips weight initialisation, where it has one."""
    switch = getattr(transformers.modeling_utils, "no_init_weights", None)
    return switch() if switch is not None else contextlib.nullcontext()
