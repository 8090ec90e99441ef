import os

# LiteLLM, which DSPy 3.0 imports eagerly, downloads its model price list on import unless
# told to use the copy it ships. Set before anything imports DSPy; subprocesses inherit it.
os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")
