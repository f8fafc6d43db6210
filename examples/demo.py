"""A first look at quelm."""
import quelm

print(quelm.ImpurityMeasure.enthropy)
print(list(quelm.MaxFeaturesMethod.__members__))
