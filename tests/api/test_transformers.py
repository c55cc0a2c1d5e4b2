"""zelkio.transformers with models transformers builds from small configs, on the CPU: what it
saves and loads computes exactly what transformers' own save and load give."""

import pytest

transformers = pytest.importorskip("transformers")
torch = pytest.importorskip("torch")

import zelkio  # noqa: E402
import zelkio.transformers as zt  # noqa: E402
from zelkio import cli  # noqa: E402

MODELS = {
    "bert": (
        transformers.BertModel,
        lambda: transformers.BertConfig(
            vocab_size=99, hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=37
        ),
    ),
    "gpt2": (
        transformers.GPT2LMHeadModel,
        lambda: transformers.GPT2Config(vocab_size=99, n_embd=32, n_layer=2, n_head=4, n_positions=64),
    ),
    "llama": (
        transformers.LlamaForCausalLM,
        lambda: transformers.LlamaConfig(
            vocab_size=99,
            hidden_size=32,
            intermediate_size=64,
            num_hidden_layers=2,
            num_attention_heads=4,
            num_key_value_heads=2,
            max_position_embeddings=64,
        ),
    ),
}
TOKENS = torch.tensor([[5, 17, 42, 3, 98, 0, 7, 61]])


def build(kind):
    model_class, config = MODELS[kind]
    torch.manual_seed(0)
    return model_class(config()).eval()


def outputs(model):
    with torch.no_grad():
        result = model(TOKENS)
    return result.logits if hasattr(result, "logits") else result.last_hidden_state


@pytest.fixture(params=list(MODELS))
def saved(request, tmp_path):
    """(kind, the folder transformers saved the model in, the outputs of transformers' own load)."""
    kind = request.param
    folder = tmp_path / "hf"
    build(kind).save_pretrained(folder, max_shard_size="20KB")  # sharded, as large models are
    reference = MODELS[kind][0].from_pretrained(folder).eval()
    return kind, folder, outputs(reference)


def test_save_and_load_compute_what_transformers_does(tmp_path, saved):
    kind, folder, expected = saved
    model = MODELS[kind][0].from_pretrained(folder)
    path = tmp_path / "model.zelk"
    zt.save_pretrained(model, path)
    loaded = zt.from_pretrained(path)
    assert type(loaded) is MODELS[kind][0] and not loaded.training
    assert torch.equal(outputs(loaded), expected)
    stored = zelkio.load(path)[1]
    assert list(stored) == list(model.state_dict())  # tied names come back too
    if kind == "gpt2":
        assert loaded.lm_head.weight is loaded.transformer.wte.weight
        with zelkio.open(path) as file:
            assert file.aliases == {"lm_head.weight": "transformer.wte.weight"}  # stored once
        assert stored["lm_head.weight"].ctypes.data == stored["transformer.wte.weight"].ctypes.data
        assert loaded.generation_config.to_dict() == model.generation_config.to_dict()


def test_a_converted_transformers_folder_loads_with_its_ties(capsys, tmp_path, saved):
    kind, folder, expected = saved
    assert cli.main(["convert", "--quiet", str(folder), str(tmp_path / "model.zelk")]) == 0
    loaded = zt.from_pretrained(tmp_path / "model.zelk", dtype=torch.float64)
    assert {parameter.dtype for parameter in loaded.parameters()} == {torch.float64}
    assert torch.allclose(outputs(loaded).float(), expected, atol=1e-5)
    if kind == "gpt2":  # the folder has no lm_head.weight: tying restores it
        assert loaded.lm_head.weight is loaded.transformer.wte.weight


def test_a_file_that_does_not_fit_the_model_is_refused(tmp_path):
    path = tmp_path / "gpt2.zelk"
    zt.save_pretrained(build("gpt2"), path)
    metadata, tensors = zelkio.load(path, framework="torch")
    dropped = "transformer.h.0.mlp.c_fc.weight"
    zelkio.save(tmp_path / "missing.zelk", {k: v for k, v in tensors.items() if k != dropped}, metadata)
    with pytest.raises(RuntimeError, match=rf"does not fit GPT2LMHeadModel: missing \['{dropped}'\]"):
        zt.from_pretrained(tmp_path / "missing.zelk")
    zelkio.save(tmp_path / "extra.zelk", {**tensors, "stray": torch.ones(2)}, metadata)
    with pytest.raises(RuntimeError, match=r"missing nothing, unexpected \['stray'\]"):
        zt.from_pretrained(tmp_path / "extra.zelk")
    assert isinstance(zt.from_pretrained(tmp_path / "extra.zelk", strict=False), transformers.GPT2LMHeadModel)
    zelkio.save(tmp_path / "bare.zelk", {"w": torch.ones(2)})
    with pytest.raises(zelkio.FormatError, match="holds no config.json"):
        zt.from_pretrained(tmp_path / "bare.zelk")


@pytest.mark.parametrize(
    "kind, saved_as, loaded_as",
    [
        ("llama", transformers.LlamaForCausalLM, transformers.LlamaModel),
        ("gpt2", transformers.GPT2Model, transformers.GPT2LMHeadModel),
    ],
    ids=["head into base", "base into head"],
)
def test_head_and_base_model_files_load_into_each_other(tmp_path, kind, saved_as, loaded_as):
    torch.manual_seed(0)
    model = saved_as(MODELS[kind][1]()).eval()
    path = tmp_path / "model.zelk"
    zt.save_pretrained(model, path)
    head_left_over = saved_as is MODELS[kind][0]
    if head_left_over:
        with pytest.raises(RuntimeError, match=r"missing nothing, unexpected \['lm_head.weight'\]"):
            zt.from_pretrained(path, loaded_as)
    loaded = zt.from_pretrained(path, loaded_as, strict=not head_left_over)
    assert type(loaded) is loaded_as
    with torch.no_grad():
        assert torch.equal(loaded.base_model(TOKENS).last_hidden_state, model.base_model(TOKENS).last_hidden_state)
    if kind == "gpt2":  # the head's weight is tied to the base model's embedding
        assert loaded.lm_head.weight is loaded.transformer.wte.weight
